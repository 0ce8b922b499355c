#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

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

}  // namespace quillport::testing
