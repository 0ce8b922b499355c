#include "internal/app/display.h"

namespace quillport::app {

// A Windows GUI program always has its desktop.
bool DisplayAvailable() { return true; }

}  // namespace quillport::app
