#include "internal/app/signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>

namespace quillport::app {
namespace {

// A watcher's calls, counted from its own thread.
struct Calls {
  std::function<void()> Recorder() {
    return [this] {
      std::lock_guard lock(mu);
      ++count;
      cv.notify_all();
    };
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return count >= n; });
  }
  int Count() {
    std::lock_guard lock(mu);
    return count;
  }

  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

TEST(SignalTask, FirstSignalCallsOnceAndLaterOnesAreSwallowed) {
  Calls calls;
  SignalTask task(calls.Recorder());
  std::raise(SIGTERM);
  ASSERT_TRUE(calls.WaitFor(1));

  // Still caught (the process lives on) and without effect.
  std::raise(SIGINT);
  std::raise(SIGTERM);
  // A marker signal through a second watcher shows the earlier ones have been delivered.
  Calls marker;
  {
    SignalTask second(marker.Recorder());
    std::raise(SIGINT);
    EXPECT_TRUE(marker.WaitFor(1));
  }
  EXPECT_EQ(calls.Count(), 1);
}

TEST(SignalTask, ASignalHeldBeforeItExistsIsCaughtOnceItDoes) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no signal mask; its stop events wait for their handler";
#endif
  HoldStopSignals();
  std::raise(SIGTERM);  // held: without the hold it would end this process
  Calls calls;
  SignalTask task(calls.Recorder());
  EXPECT_TRUE(calls.WaitFor(1));
}

}  // namespace
}  // namespace quillport::app
