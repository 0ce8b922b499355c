#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quillport {

// Tries something again and again on a thread of its own, waiting longer after each failure,
// until it succeeds or the loop is cancelled: for what comes back by itself, such as the
// network.
class RetryLoop {
 public:
  // One try; `next_wait` is how long the loop waits before the following one should this one
  // fail. True ends the loop.
  using Attempt = std::function<bool(std::chrono::milliseconds next_wait)>;

  RetryLoop() = default;
  ~RetryLoop();  // Cancel
  RetryLoop(const RetryLoop&) = delete;
  RetryLoop& operator=(const RetryLoop&) = delete;

  // Ends a loop under way, then tries after `first`, and after each failure waits twice as
  // long as before, up to `longest`.
  void Start(std::chrono::milliseconds first, std::chrono::milliseconds longest, Attempt attempt);
  // Ends the loop, waiting for a try under way to finish. From any thread but the loop's own.
  void Cancel();

 private:
  void cancel();
  void run(std::chrono::milliseconds wait, std::chrono::milliseconds longest, Attempt attempt);

  std::mutex control_mu_;  // held by Start and Cancel for their whole run
  std::mutex mu_;          // guards cancelled_
  std::condition_variable wake_;
  bool cancelled_ = false;
  std::thread thread_;
};

}  // namespace quillport
