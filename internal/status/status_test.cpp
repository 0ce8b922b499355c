#include "internal/status/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quillport::status {
namespace {

TEST(BoardTest, StartsWithTheServerNotRunningAndEveryServiceOff) {
  Board board;
  const std::vector<Line> lines = board.Lines();
  ASSERT_EQ(lines.size(), kTopics);
  EXPECT_EQ(lines[0], (Line{"Local server: starting", "Starting"}));
  EXPECT_EQ(lines[1].text, "Certificate: not loaded yet");
  EXPECT_EQ(lines[2].text, "Console session: none");
  EXPECT_EQ(lines[3].text, "Kenwood CAT bridge: off");
  EXPECT_EQ(lines[4].text, "WSJT-X listener: off");
  EXPECT_EQ(lines[5].text, "WSJT-X feed: off");
}

TEST(BoardTest, TheWatcherHearsOfEachChangeOnly) {
  Board board;
  int changes = 0;
  board.Watch([&] { ++changes; });
  board.Set(Topic::Kenwood, Listening("Kenwood CAT bridge", 2001));
  board.Set(Topic::Kenwood, Listening("Kenwood CAT bridge", 2001));  // the same line again
  EXPECT_EQ(changes, 1);
  board.Set(Topic::Kenwood,
            Failed("Kenwood CAT bridge", "port 2001 in use", "Kenwood port in use"));
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(board.Get(Topic::Kenwood),
            (Line{"Kenwood CAT bridge: failed: port 2001 in use", "Kenwood port in use"}));
  EXPECT_EQ(board.Lines()[3], board.Get(Topic::Kenwood));

  board.Watch({});
  board.Set(Topic::Kenwood, Off("Kenwood CAT bridge"));
  EXPECT_EQ(changes, 2);
}

// Reports come from every service's thread while the GUI reads; run under ThreadSanitizer.
TEST(BoardTest, ReportsFromManyThreadsReachTheBoardWhole) {
  Board board;
  std::atomic<int> changes{0};
  board.Watch([&] { ++changes; });
  std::vector<std::thread> reporters;
  for (int t = 0; t < 4; ++t) {
    reporters.emplace_back([&board, t] {
      for (int port = 1; port <= 200; ++port) {
        board.Set(static_cast<Topic>(t + 2), Listening("Service", port));
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    for (const Line& line : board.Lines()) EXPECT_FALSE(line.text.empty());
  }
  for (auto& r : reporters) r.join();
  EXPECT_EQ(changes, 4 * 200);
  EXPECT_EQ(board.Get(Topic::WSJTFeed).text, "Service: listening on port 200");
}

}  // namespace
}  // namespace quillport::status
