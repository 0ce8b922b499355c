#pragma once

#include <string>
#include <vector>

#include "internal/status/status.h"

namespace quillport::tray {

// What "Copy diagnostics" puts on the clipboard for a bug report: the version and the system,
// every service's line and the last lines of the log (each ending with its line end).
std::string DiagnosticsText(const std::vector<status::Line>& lines,
                            const std::vector<std::string>& log_lines);

}  // namespace quillport::tray
