#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/app/console_events.h"
#include "internal/app/signals.h"

namespace quillport::app {
namespace {

// The system ends the process as soon as the handler returns from a close, log-off or
// shutdown event, so the handler returns only once the stop has done its work.
TEST(ConsoleEvents, EveryStopEventStopsOnceAndTheHandlerWaitsForTheWork) {
  std::atomic<int> calls = 0;
  std::atomic<bool> done = false;
  {
    SignalTask task([&] {
      ++calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      done = true;
    });
    EXPECT_TRUE(detail::DeliverConsoleEvent(CTRL_CLOSE_EVENT));
    EXPECT_TRUE(done);
    for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT,
                        CTRL_SHUTDOWN_EVENT}) {
      EXPECT_TRUE(detail::DeliverConsoleEvent(event)) << event;
    }
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(detail::DeliverConsoleEvent(42));  // not a stop event: the next handler's
  }
  // Once the task is gone the events are left to the system again.
  EXPECT_FALSE(detail::DeliverConsoleEvent(CTRL_C_EVENT));
}

}  // namespace
}  // namespace quillport::app
