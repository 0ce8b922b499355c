#include "internal/service/hub/testing/fake_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <optional>
#include <utility>

#include "internal/net/errors.h"

namespace quillport::hub::testing {
namespace {

// Resumes a coroutine when a write completes, possibly on another thread. The waiting
// coroutine's executor must be single-threaded (a test's own io_context).
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  explicit Waiter(boost::asio::any_io_executor ex) : ex_(ex), timer_(std::in_place, ex) {
    timer_->expires_at(boost::asio::steady_timer::time_point::max());
  }

  void Finish(Error err) {
    result_ = std::move(err);
    // Moving the expiry into the past ends a pending wait and makes a later one return at once.
    boost::asio::post(ex_, [self = shared_from_this()] {
      self->done_ = true;
      self->timer_->expires_at(boost::asio::steady_timer::time_point::min());
    });
  }

  boost::asio::awaitable<Error> Wait() {
    while (!done_) {
      co_await timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    // Gone while its io_context still exists: the last reference to this waiter may be
    // dropped on another thread after that context has ended.
    timer_.reset();
    co_return result_;
  }

 private:
  boost::asio::any_io_executor ex_;
  std::optional<boost::asio::steady_timer> timer_;
  Error result_;  // written before the post, read after it on the timer's executor
  bool done_ = false;
};

}  // namespace

FakeConn::~FakeConn() {
  // A blocked probe may end up releasing the last reference to the hub, and so run this.
  for (auto& t : probes_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

Error FakeConn::Close() {
  probeHub();
  std::lock_guard lock(mu_);
  ++closes_;
  changed_.notify_all();
  return {};
}

void FakeConn::Enqueue(MessageType type, std::string data, std::function<void(Error)> done) {
  Error err;
  {
    std::lock_guard lock(mu_);
    const std::size_t index = attempts_++;
    if (closes_ > 0) {
      err = net::ErrClosed;
    } else if (fail_from_ && index >= *fail_from_) {
      err = fail_err_;
    } else {
      writes_.push_back(Written{type, std::move(data)});
    }
    changed_.notify_all();
    if (hold_) {
      held_.emplace_back(std::move(done), err);
      changed_.notify_all();
      return;
    }
  }
  complete(std::move(done), err);
}

boost::asio::awaitable<Error> FakeConn::WriteMessage(MessageType type, std::string data) {
  probeHub();
  auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
  Enqueue(type, std::move(data), [waiter](Error err) { waiter->Finish(std::move(err)); });
  co_return co_await waiter->Wait();
}

void FakeConn::complete(std::function<void(Error)> done, Error err) {
  if (!done) return;
  std::optional<boost::asio::any_io_executor> ex;
  {
    std::lock_guard lock(mu_);
    ex = complete_on_;
  }
  if (ex) {
    boost::asio::post(*ex, [done = std::move(done), err] { done(err); });
  } else {
    done(err);
  }
}

void FakeConn::FailFrom(std::size_t index, Error err) {
  std::lock_guard lock(mu_);
  fail_from_ = index;
  fail_err_ = std::move(err);
}

void FakeConn::HoldCompletions() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

void FakeConn::ReleaseCompletions() {
  std::vector<std::pair<std::function<void(Error)>, Error>> held;
  {
    std::lock_guard lock(mu_);
    hold_ = false;
    held.swap(held_);
  }
  for (auto& [done, err] : held) complete(std::move(done), err);
}

void FakeConn::CompleteOn(boost::asio::any_io_executor ex) {
  std::lock_guard lock(mu_);
  complete_on_ = std::move(ex);
}

void FakeConn::WatchHub(std::shared_ptr<Hub> hub) {
  std::lock_guard lock(mu_);
  watched_ = std::move(hub);
}

void FakeConn::probeHub() {
  std::shared_ptr<Hub> hub;
  {
    std::lock_guard lock(mu_);
    hub = watched_.lock();
  }
  if (!hub) return;
  // If this thread holds the hub mutex the probe cannot get it; the probe thread is then
  // joined later, once the mutex has been released.
  std::promise<void> entered;
  std::future<void> got = entered.get_future();
  std::thread probe([hub, entered = std::move(entered)]() mutable {
    (void)hub->IsActive();
    entered.set_value();
  });
  if (got.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    probe.join();
    return;
  }
  std::lock_guard lock(mu_);
  saw_hub_locked_ = true;
  probes_.push_back(std::move(probe));
}

std::vector<Written> FakeConn::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

std::size_t FakeConn::Attempts() const {
  std::lock_guard lock(mu_);
  return attempts_;
}

int FakeConn::Closes() const {
  std::lock_guard lock(mu_);
  return closes_;
}

std::size_t FakeConn::HeldCompletions() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

bool FakeConn::SawHubLocked() const {
  std::lock_guard lock(mu_);
  return saw_hub_locked_;
}

bool FakeConn::WaitForWrites(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return writes_.size() >= n; });
}

bool FakeConn::WaitForHeld(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return held_.size() >= n; });
}

}  // namespace quillport::hub::testing
