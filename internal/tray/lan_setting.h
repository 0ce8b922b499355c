#pragma once

#include <functional>

#include "internal/base/error.h"

namespace quillport::app {
class App;
}

namespace quillport::tray {

// The settings window's label of the choice; the listener's log line names it too.
inline constexpr char kLANLabel[] = "WSJT-X from Other Computers";

// Whether the WSJT-X listener hears WSJT-X on other computers, as the settings window reads
// and saves it.
struct LANSetting {
  std::function<bool()> Get;
  // Saves the choice; the configuration's error, if any.
  std::function<Error(bool allow)> Save;
};

// The application's WSJT-X listener: the choice takes effect with its next datagram.
LANSetting WSJTFromOtherComputers(app::App& a);

}  // namespace quillport::tray
