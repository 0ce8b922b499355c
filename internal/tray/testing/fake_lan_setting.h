#pragma once

// For the settings windows' tests: the WSJT-X listener's choice, without the application.

#include "internal/base/error.h"
#include "internal/tray/lan_setting.h"

namespace quillport::tray {

struct FakeLAN {
  bool stored = false;
  Error refuse;  // returned by Save when set, which then changes nothing

  LANSetting Setting() {
    return {[this] { return stored; },
            [this](bool allow) {
              if (refuse) return refuse;
              stored = allow;
              return Error();
            }};
  }
};

}  // namespace quillport::tray
