#pragma once

namespace quillport::process {

// Raises this process's soft limit on open files to its hard limit, so that every connection
// the program serves has a descriptor (the usual soft limit of 1024 fills at about 500 TCI
// pairings). Where there is no such limit, nothing changes.
void RaiseOpenFileLimit();

}  // namespace quillport::process
