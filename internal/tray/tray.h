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

// Ends Run's event loop from any thread, as the menu's Quit does but without stopping the
// services; a Run that has not started its loop yet returns at once.
void Exit();

}  // namespace quillport::tray
