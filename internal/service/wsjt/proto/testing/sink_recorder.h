#pragma once

// Records what a service hands to its message sink, for tests.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quillport::proto::testing {

class SinkRecorder {
 public:
  std::function<void(Result<std::string>)> Fn() {
    return [this](Result<std::string> message) {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(message));
      changed_.notify_all();
    };
  }

  std::vector<Result<std::string>> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }

  // Waits until at least `n` messages came; false on time-out.
  bool WaitForCount(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Result<std::string>> got_;
};

}  // namespace quillport::proto::testing
