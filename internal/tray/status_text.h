#pragma once

#include <string>
#include <vector>

#include "internal/service/tci/tci.h"
#include "internal/status/status.h"

namespace quillport::tray {

inline constexpr char kIdleText[] = "Quillport Server Running";

// The line the tray menu and the status label show for a status report.
std::string StatusText(const tci::Status& s);

// The first line of the tray menu, the tray's tooltip and the window's status label: what keeps
// the server from serving (its own line's fault, then its certificate's), else the session's
// line. Never "Running" while the server is not running.
std::string TrayText(const tci::Status& s, const std::vector<status::Line>& lines);

// The settings window's status lines: every service's line, one per line.
std::string StatusLines(const std::vector<status::Line>& lines);

}  // namespace quillport::tray
