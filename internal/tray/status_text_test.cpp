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

TEST(StatusTextTest, TheTrayNamesWhatKeepsTheServerDownBeforeTheSession) {
  const tci::Status session{"Hilltop", "FN31", 1, true};
  status::Board board;
  EXPECT_EQ(TrayText({}, board.Lines()), "Starting");  // nothing reported yet: not running

  board.Set(status::Topic::Server, status::Listening("Local server", 40001));
  EXPECT_EQ(TrayText({}, board.Lines()), "Quillport Server Running");
  EXPECT_EQ(TrayText(session, board.Lines()), "Hilltop (FN31) - 1 Client");
  // Another service's failure shows in the window only.
  board.Set(status::Topic::Kenwood, status::Failed("Kenwood CAT bridge", "in use", "Kenwood"));
  EXPECT_EQ(TrayText(session, board.Lines()), "Hilltop (FN31) - 1 Client");

  board.Set(status::Topic::Certificate, {"Certificate: not usable", "Certificate not usable"});
  EXPECT_EQ(TrayText(session, board.Lines()), "Certificate not usable");
  board.Set(status::Topic::Server, {"Local server: not running: ...", "Port 40001 in use"});
  EXPECT_EQ(TrayText(session, board.Lines()), "Port 40001 in use");

  EXPECT_EQ(StatusLines(board.Lines()),
            "Local server: not running: ...\n"
            "Certificate: not usable\n"
            "Console session: none\n"
            "Kenwood CAT bridge: failed: in use\n"
            "WSJT-X listener: off\n"
            "WSJT-X feed: off");
}

}  // namespace
}  // namespace quillport::tray
