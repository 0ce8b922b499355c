#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace quillport::testing {

// Held on both sides of a hand-over through the toolkit's queue, whose own locks
// ThreadSanitizer cannot see.
inline std::mutex& HandoffMutex() {
  static std::mutex mu;
  return mu;
}

// Runs `f` on the toolkit's thread from another thread and returns its result; nullopt when
// the event loop does not get to it within `timeout` (for instance because it has ended).
template <typename F>
auto OnGui(F f, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    -> std::optional<decltype(f())> {
  using R = decltype(f());
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  {
    std::lock_guard handoff(HandoffMutex());
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [done, f] {
          { std::lock_guard sync(HandoffMutex()); }
          done->set_value(f());
        },
        Qt::QueuedConnection);
  }
  if (result.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// Polls `condition` from a test thread until it holds; false after `timeout`.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace quillport::testing
