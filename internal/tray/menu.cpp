#include "internal/tray/menu.h"

namespace quillport::tray {

std::vector<MenuItem> MenuItems(const std::string& tray_text) {
  // A site name may hold '&'.
  std::string label;
  for (char c : tray_text) {
    label += c;
    if (c == '&') label += '&';
  }
  return {
      {false, label, kMenuStatus, false},
      {true, "", 0, false},
      {false, "Settings...", kMenuSettings, true},
      {true, "", 0, false},
      {false, "Quit", kMenuQuit, true},
  };
}

}  // namespace quillport::tray
