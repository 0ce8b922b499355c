#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace quillport::server {

// Control-channel requests whose work runs on the application's lifecycle thread, while the
// connection's coroutine waits without holding a network thread. A server cannot end its
// network threads while a coroutine waits, so stopping ends every wait at once: that work is
// then skipped and the request goes unanswered, like any request cut off by a stop.
class LifecycleCalls {
 public:
  using RunFn = std::function<void(std::function<void()> job)>;
  explicit LifecycleCalls(RunFn run_on_lifecycle);

  // Runs `work` on the lifecycle thread and resumes with its reply; "" when ended first.
  boost::asio::awaitable<std::string> Call(std::function<std::string()> work);

  // Calls are taken from Open until EndAll; between EndAll and Open they end at once.
  void Open();
  void EndAll();

 private:
  struct Pending {
    std::function<void(std::string)> resume;  // empty once called
    bool ended = false;
  };
  // Shared with the queued jobs, which may run after this object has gone.
  struct State {
    std::mutex mu;
    bool open = false;
    std::set<std::shared_ptr<Pending>> waiting;

    // Resumes `call`'s coroutine with `reply` unless it was resumed already.
    void finish(const std::shared_ptr<Pending>& call, std::string reply);
  };

  RunFn run_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quillport::server
