#pragma once

namespace quillport::app {
class App;
}

namespace quillport::tray {

// Builds the settings window and the tray, follows the bridge status feed and runs the
// toolkit's event loop on the calling (main) thread until the menu's Quit, which stops every
// service first. Shows the window at once when `show_on_launch`. Makes the toolkit
// application when none exists yet.
void Run(app::App& a, bool show_on_launch);

}  // namespace quillport::tray
