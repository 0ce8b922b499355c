#pragma once

#include <string_view>

namespace quillport::log::detail {

// Writes `text` to the process's standard error with the system's own write, unbuffered, so a
// line is out as soon as it is logged even when standard error is a file or a pipe. Nothing
// happens when there is no standard error.
void WriteStandardError(std::string_view text);

}  // namespace quillport::log::detail
