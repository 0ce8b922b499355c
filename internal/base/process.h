#pragma once

#include <string>

namespace quillport::process {

// The operating system's name, release and machine, for a bug report ("Linux 6.1.0 x86_64").
std::string SystemName();

// Raises this process's soft limit on open files to its hard limit, so that every connection
// the program serves has a descriptor (the usual soft limit of 1024 fills at about 500 TCI
// pairings). Where there is no such limit, nothing changes.
void RaiseOpenFileLimit();

}  // namespace quillport::process
