#include "internal/net/event_loop.h"

#include <algorithm>

#include "internal/base/task.h"

namespace quillport::net {

EventLoop::EventLoop(const char* thread_name, bool single_threaded)
    : thread_name_(thread_name),
      single_threaded_(single_threaded),
      ioc_(single_threaded ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT),
      acks_(ioc_.get_executor()),
      work_(boost::asio::make_work_guard(ioc_)) {}

EventLoop::~EventLoop() { Finish(); }

void EventLoop::Start(unsigned threads) {
  std::lock_guard lock(mu_);
  if (!open_ || !threads_.empty()) return;
  if (single_threaded_) threads = 1;
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    threads_.emplace_back([self = shared_from_this()] {
      task::RunLogged(self->thread_name_, [&] { self->ioc_.run(); });
    });
  }
}

bool EventLoop::Started() const {
  std::lock_guard lock(mu_);
  return !threads_.empty();
}

void EventLoop::Finish() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (!open_) return;
    open_ = false;
    work_.reset();
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

}  // namespace quillport::net
