#pragma once

#include <string>
#include <vector>

namespace quillport::tray {

// The commands of the tray menu's items; 0 is none (a separator, or a menu closed unchosen).
enum MenuCommand : unsigned {
  kMenuStatus = 1,
  kMenuSettings = 2,
  kMenuQuit = 3,
};

// One item of the tray menu: a separator, or a text with its command and whether it can be
// chosen. The text is UTF-8 as both toolkits' menus take it, with '&' doubled: a single one
// would mark a shortcut.
struct MenuItem {
  bool Separator = false;
  std::string Text;
  unsigned Command = 0;
  bool Enabled = false;

  bool operator==(const MenuItem&) const = default;
};

// The five items of the tray menu for the tray's text (TrayText): that text (disabled), a
// separator, "Settings...", a separator, "Quit".
std::vector<MenuItem> MenuItems(const std::string& tray_text);

}  // namespace quillport::tray
