#include <cstdlib>
#include <initializer_list>

#include "internal/app/display.h"

namespace quillport::app {

bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace quillport::app
