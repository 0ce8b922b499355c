#pragma once

#include <string>

namespace quillport::alert {

// Shows a small message window with an OK button and returns once the user presses OK or
// closes the window. Runs the toolkit's event loop on the calling thread meanwhile; makes its
// own toolkit application when none exists yet.
void Show(const std::string& title, const std::string& message);

}  // namespace quillport::alert
