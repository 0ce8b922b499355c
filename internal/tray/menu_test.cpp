#include "internal/tray/menu.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace quillport::tray {

void PrintTo(const MenuItem& item, std::ostream* os) {
  if (item.Separator) {
    *os << "---";
  } else {
    *os << '"' << item.Text << "\" " << item.Command << (item.Enabled ? "" : " (disabled)");
  }
}

namespace {

// Both trays draw these items: the status line, grayed, with its '&'s doubled so that they
// show as themselves; then Settings and Quit.
TEST(MenuItemsTest, TheStatusLineGrayedThenSettingsAndQuit) {
  const struct {
    const char* tray_text;
    const char* shown;
  } cases[] = {
      {"Quillport Server Running", "Quillport Server Running"},
      {"Ham & Eggs (FN31) - 0 Clients", "Ham && Eggs (FN31) - 0 Clients"},
      {"&&", "&&&&"},
      {"Z\xC3\xBCrich - 1 Client", "Z\xC3\xBCrich - 1 Client"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MenuItems(c.tray_text), (std::vector<MenuItem>{
                                          {false, c.shown, kMenuStatus, false},
                                          {true, "", 0, false},
                                          {false, "Settings...", kMenuSettings, true},
                                          {true, "", 0, false},
                                          {false, "Quit", kMenuQuit, true},
                                      }))
        << c.tray_text;
  }
}

}  // namespace
}  // namespace quillport::tray
