#include "internal/app/signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>

namespace quillport::app {
namespace {

TEST(SignalTask, FirstSignalCallsOnceAndLaterOnesAreSwallowed) {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  SignalTask task([&] {
    std::lock_guard lock(mu);
    ++calls;
    cv.notify_all();
  });
  std::raise(SIGTERM);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return calls == 1; }));
  lock.unlock();

  // Still caught (the process lives on) and without effect.
  std::raise(SIGINT);
  std::raise(SIGTERM);
  // A marker signal through a second watcher shows the earlier ones have been delivered.
  bool marker = false;
  {
    SignalTask second([&] {
      std::lock_guard guard(mu);
      marker = true;
      cv.notify_all();
    });
    std::raise(SIGINT);
    lock.lock();
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return marker; }));
    lock.unlock();
  }
  lock.lock();
  EXPECT_EQ(calls, 1);
}

TEST(SignalTask, ASignalHeldBeforeItExistsIsCaughtOnceItDoes) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no signal mask; its stop events wait for their handler";
#endif
  HoldStopSignals();
  std::raise(SIGTERM);  // held: without the hold it would end this process
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  SignalTask task([&] {
    std::lock_guard lock(mu);
    ++calls;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return calls == 1; }));
}

}  // namespace
}  // namespace quillport::app
