#pragma once

#include <string>

#include "internal/service/tci/tci.h"

namespace quillport::tray {

inline constexpr char kIdleText[] = "Quillport Server Running";

// The line the tray menu and the status label show for a status report.
std::string StatusText(const tci::Status& s);

}  // namespace quillport::tray
