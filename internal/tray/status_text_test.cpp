#include "internal/tray/status_text.h"

#include <gtest/gtest.h>

namespace quillport::tray {
namespace {

TEST(StatusTextTest, Table) {
  const struct {
    tci::Status status;
    std::string text;
  } cases[] = {
      {{"", "", 0, false}, "Quillport Server Running"},
      {{"Hilltop", "FN31", 2, false}, "Quillport Server Running"},
      {{"Hilltop", "FN31", 1, true}, "Hilltop (FN31) - 1 Client"},
      {{"Hilltop", "", 1, true}, "Hilltop - 1 Client"},
      {{"Hilltop", "", 0, true}, "Hilltop - 0 Clients"},
      {{"Hilltop", "FN31", 3, true}, "Hilltop (FN31) - 3 Clients"},
      {{"Ridge & Co", "JO62qm", 12, true}, "Ridge & Co (JO62qm) - 12 Clients"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusText(c.status), c.text) << c.text;
  }
}

}  // namespace
}  // namespace quillport::tray
