#pragma once

#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/net/ack_sweep.h"

namespace quillport::net {

// An io_context and the threads that run it, for one serving period. Other threads reach it
// through Post, which refuses once Finish has begun: work posted after the threads could have
// ended would never run, and a writer waiting for it would wait for ever. Made with
// make_shared: its threads, and objects whose executors come from it, keep it alive.
class EventLoop : public std::enable_shared_from_this<EventLoop> {
 public:
  // `thread_name` names the threads in the log line of an exception that escaped a handler.
  // A loop made `single_threaded` is run by one thread only (Start ignores its count); other
  // threads still post to it. Its executor then serializes like a strand, and costs less.
  explicit EventLoop(const char* thread_name, bool single_threaded = false);
  ~EventLoop();  // Finish
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& Context() { return ioc_; }
  // The ACKs its connections owe.
  AckSweep& Acks() { return acks_; }

  // Starts `threads` threads (at least one); does nothing once started or finishing.
  void Start(unsigned threads = 1);
  bool Started() const;

  // Runs `fn` on `ex` (an executor of this loop); false, with `fn` dropped, once finishing.
  // Called from one of the loop's threads, `fn` runs on that thread once the calling handler
  // returns, rather than waking another thread: a message passed between two connections stays
  // on one thread.
  template <typename Executor, typename Fn>
  bool Post(const Executor& ex, Fn&& fn) {
    std::lock_guard lock(mu_);
    if (!open_) return false;
    boost::asio::defer(ex, std::forward<Fn>(fn));
    return true;
  }
  template <typename Fn>
  bool Post(Fn&& fn) {
    return Post(ioc_.get_executor(), std::forward<Fn>(fn));
  }

  // Refuses further posts, lets the work in hand run out and joins the threads. Called on one
  // of the loop's own threads (a handler ending its own service), it leaves that thread to end
  // by itself.
  void Finish();

 private:
  const char* thread_name_;
  const bool single_threaded_;
  boost::asio::io_context ioc_;
  AckSweep acks_;  // after ioc_: its timer goes first
  mutable std::mutex mu_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  bool open_ = true;
  std::vector<std::thread> threads_;
};

}  // namespace quillport::net
