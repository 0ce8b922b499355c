#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace quillport::kenwood {

// The io_context of one listening period and the thread that runs it. Other threads reach it
// only through Post, which refuses once Finish has begun: work posted after the thread could
// have ended would never run, and a writer waiting for it would wait for ever.
class Loop {
 public:
  Loop();
  ~Loop();  // Finish
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& Context() { return ioc_; }

  // Runs `fn` on `ex` (an executor of this loop); false, with `fn` dropped, once finishing.
  template <typename Executor, typename Fn>
  bool Post(const Executor& ex, Fn&& fn) {
    std::lock_guard lock(mu_);
    if (!open_) return false;
    boost::asio::post(ex, std::forward<Fn>(fn));
    return true;
  }

  // Refuses further posts, lets the work in hand run out and joins the thread. Must not be
  // called on the loop's own thread.
  void Finish();

 private:
  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::mutex mu_;
  bool open_ = true;
  std::thread thread_;
};

}  // namespace quillport::kenwood
