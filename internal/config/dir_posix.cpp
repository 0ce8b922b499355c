#include <cstdlib>

#include "internal/config/dir.h"

namespace quillport::config {

std::string appData() {
  const char* appdata = std::getenv("APPDATA");
  return appdata != nullptr ? appdata : "";
}

// The XDG config home: $XDG_CONFIG_HOME, else ~/.config; the working directory only when
// neither is known.
std::filesystem::path fallbackDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return std::filesystem::path(xdg) / "Quillport";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".config" / "Quillport";
  }
  return "Quillport";
}

}  // namespace quillport::config
