#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace quillport {

// One thread that runs jobs one at a time, in the order they were posted. Whatever may wait
// for a join, a file write or a name lookup runs here, never on a thread that serves
// connections. Jobs still queued when it is destroyed run first.
class Worker {
 public:
  explicit Worker(std::string name);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues `job` and returns at once.
  void Post(std::function<void()> job);

  // Runs `job` on the worker after what is queued, and waits for its result; at once when
  // called from a job, which would otherwise wait for itself.
  template <typename F>
  std::invoke_result_t<F> Call(F job) {
    if (std::this_thread::get_id() == thread_.get_id()) return job();
    std::packaged_task<std::invoke_result_t<F>()> task(std::move(job));
    auto result = task.get_future();
    Post([&task] { task(); });
    return result.get();
  }

 private:
  void run();

  const std::string name_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace quillport
