#include "internal/base/peer_lines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/support.h"

namespace quillport::log {
namespace {

using namespace std::chrono_literals;

TEST(PeerLines, EachPeerAndKindGetsItsBurstThenOneSummaryPerInterval) {
  testing::LogRecorder recorder;
  {
    PeerLines lines(3, 300ms);
    for (int i = 0; i < 10; ++i) {
      lines.Printf("10.0.0.2", "bad packet {} from {}", i, "10.0.0.2");
      lines.Printf("10.0.0.2", "refused {}", i);  // another kind: a burst of its own
      lines.Printf("10.0.0.3", "bad packet {} from {}", i, "10.0.0.3");
    }
    // The summaries come when the interval is over, without another line to carry them.
    ASSERT_TRUE(
        recorder.WaitForMessage("... 7 more lines like this from 10.0.0.3 in the last 1 s"));
    std::this_thread::sleep_for(100ms);
    // A new interval: a new burst.
    lines.Printf("10.0.0.2", "refused {}", 10);
  }
  EXPECT_EQ(recorder.Messages(),
            (std::vector<std::string>{
                "bad packet 0 from 10.0.0.2", "refused 0", "bad packet 0 from 10.0.0.3",
                "bad packet 1 from 10.0.0.2", "refused 1", "bad packet 1 from 10.0.0.3",
                "bad packet 2 from 10.0.0.2", "refused 2", "bad packet 2 from 10.0.0.3",
                "... 7 more lines like this from 10.0.0.2 in the last 1 s",
                "... 7 more lines like this from 10.0.0.2 in the last 1 s",
                "... 7 more lines like this from 10.0.0.3 in the last 1 s", "refused 10"}));
}

TEST(PeerLines, AFloodWritesABoundedNumberOfLines) {
  testing::LogRecorder recorder;
  long sent = 0;
  {
    PeerLines lines(20, 200ms);
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
      lines.Printf("192.0.2.7", "WSJT-X listener: bad packet {}", sent++);
    }
  }  // the last interval's summary written
  // About five intervals, each its burst and one summary; one more or less on a busy machine.
  const auto n = recorder.Messages().size();
  EXPECT_GE(n, 4u * 21);
  EXPECT_LE(n, 7u * 21);
  EXPECT_GT(sent, 10'000);
}

TEST(PeerLines, ForgedAddressesShareOneCountPastTheirNumber) {
  testing::LogRecorder recorder;
  {
    PeerLines lines(1, 10s);
    for (int i = 0; i < 1100; ++i) lines.Printf(fmt::format("10.1.{}.{}", i / 256, i % 256), "x");
  }
  // 1024 peers of their own, 76 as one: the first of those logged, the rest summarised.
  const auto messages = recorder.Messages();
  ASSERT_EQ(messages.size(), 1024u + 1 + 1);
  EXPECT_EQ(messages.back(), "... 75 more lines like this from many peers in the last 1 s");
}

}  // namespace
}  // namespace quillport::log
