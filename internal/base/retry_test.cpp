#include "internal/base/retry.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

namespace quillport {
namespace {

using std::chrono::milliseconds;

TEST(RetryLoopTest, WaitsTwiceAsLongAfterEachFailureUpToTheLongestUntilATrySucceeds) {
  std::mutex mu;
  std::vector<milliseconds> next_waits;
  std::promise<void> succeeded;
  RetryLoop loop;
  loop.Start(milliseconds(1), milliseconds(8), [&](milliseconds next_wait) {
    std::lock_guard lock(mu);
    next_waits.push_back(next_wait);
    if (next_waits.size() < 6) return false;
    succeeded.set_value();
    return true;
  });
  succeeded.get_future().wait();
  loop.Cancel();
  std::lock_guard lock(mu);
  EXPECT_EQ(next_waits,
            (std::vector<milliseconds>{milliseconds(2), milliseconds(4), milliseconds(8),
                                       milliseconds(8), milliseconds(8), milliseconds(8)}));
}

TEST(RetryLoopTest, CancelEndsAWaitAtOnceAndAStartReplacesTheLoopUnderWay) {
  int tries = 0;
  RetryLoop loop;
  loop.Start(std::chrono::hours(1), std::chrono::hours(1), [&](milliseconds) {
    ++tries;
    return false;
  });
  loop.Cancel();  // would wait an hour if the wait were not ended
  loop.Cancel();  // harmless again

  std::promise<void> tried;
  loop.Start(std::chrono::hours(1), std::chrono::hours(1),
             [&](milliseconds) { return ++tries > 0; });
  loop.Start(milliseconds(1), milliseconds(1), [&](milliseconds) {
    tried.set_value();
    return true;
  });
  tried.get_future().wait();
  loop.Cancel();
  EXPECT_EQ(tries, 0);  // neither hour-long loop ever tried
}

}  // namespace
}  // namespace quillport
