#pragma once

#include <functional>
#include <string>

namespace quillport::tray {

// What the settings window's two help buttons reach: the folder that holds the log, and the
// text for a bug report.
struct HelpActions {
  std::string log_folder;
  std::function<std::string()> diagnostics;
};

}  // namespace quillport::tray
