#pragma once

namespace quillport::app {

// Whether a graphical session is there to show windows and a tray in.
bool DisplayAvailable();

}  // namespace quillport::app
