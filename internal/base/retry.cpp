#include "internal/base/retry.h"

#include <algorithm>
#include <utility>

namespace quillport {

RetryLoop::~RetryLoop() { Cancel(); }

void RetryLoop::Start(std::chrono::milliseconds first, std::chrono::milliseconds longest,
                      Attempt attempt) {
  std::lock_guard control(control_mu_);
  cancel();
  {
    std::lock_guard lock(mu_);
    cancelled_ = false;
  }
  thread_ = std::thread(
      [this, first, longest, attempt = std::move(attempt)] { run(first, longest, attempt); });
}

void RetryLoop::Cancel() {
  std::lock_guard control(control_mu_);
  cancel();
}

void RetryLoop::cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RetryLoop::run(std::chrono::milliseconds wait, std::chrono::milliseconds longest,
                    Attempt attempt) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (wake_.wait_for(lock, wait, [this] { return cancelled_; })) return;
    }
    wait = std::min(wait * 2, longest);
    if (attempt(wait)) return;
  }
}

}  // namespace quillport
