#include "internal/tray/diagnostics.h"

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/version/version.h"

namespace quillport::tray {
namespace {

TEST(DiagnosticsTest, NamesVersionSystemEveryServiceAndTheLastLogLines) {
  status::Board board;
  board.Set(status::Topic::Server, {"Local server: not running: no certificate", "No certificate"});
  const std::string text =
      DiagnosticsText(board.Lines(), {"2026/12/16 10:00:00 Quillport listening on :40001\n",
                                      "2026/12/16 10:00:01 TCI enabled: true\n"});
  EXPECT_EQ(text, "Quillport " + version::Value + " on " + process::SystemName() +
                      "\n\nStatus:\n"
                      "  Local server: not running: no certificate\n"
                      "  Certificate: not loaded yet\n"
                      "  Console session: none\n"
                      "  Kenwood CAT bridge: off\n"
                      "  WSJT-X listener: off\n"
                      "  WSJT-X feed: off\n"
                      "\nLast 2 log lines:\n"
                      "2026/12/16 10:00:00 Quillport listening on :40001\n"
                      "2026/12/16 10:00:01 TCI enabled: true\n");
  EXPECT_NE(process::SystemName().find_first_not_of(' '), std::string::npos);
}

}  // namespace
}  // namespace quillport::tray
