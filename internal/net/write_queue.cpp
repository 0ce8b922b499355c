#include "internal/net/write_queue.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <iterator>
#include <optional>
#include <utility>

#include "internal/base/log.h"
#include "internal/net/errors.h"

namespace quillport::net {

namespace asio = boost::asio;

namespace {

// A writer waiting for its message to be written.
template <class Handler>
struct Waiter {
  explicit Waiter(Handler h) : handler(std::move(h)) {}
  Handler handler;
  std::atomic<bool> initiated = false;  // once the writer's call has returned
};

// True on the thread now serving `executor` (an io_context's of one thread, or a strand), where
// work for it may run at once instead of being queued.
bool runningHere(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    return io->running_in_this_thread();
  }
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->running_in_this_thread();
  }
  return false;
}

// What one write takes at most: enough to fill a system call, not so much that the first of
// them waits long for the rest.
constexpr std::size_t kBatchMessages = 32;
constexpr std::size_t kBatchBytes = 256 * 1024;

bool batches(MessageType type) {
  return type == kTextMessage || type == kBinaryMessage || type == kPongMessage;
}

}  // namespace

WriteQueue::WriteQueue(std::shared_ptr<EventLoop> loop, asio::any_io_executor strand,
                       Socket& socket, std::size_t max_bytes)
    : loop_(std::move(loop)), strand_(std::move(strand)), socket_(socket), max_bytes_(max_bytes) {}

template <typename Fn>
bool WriteQueue::post(std::shared_ptr<void> owner, Fn fn) {
  ++posted_;
  const bool posted =
      loop_->Post(strand_, [this, owner = std::move(owner), fn = std::move(fn)]() mutable {
        --posted_;
        fn();
      });
  if (!posted) --posted_;
  return posted;
}

void WriteQueue::Enqueue(std::shared_ptr<void> owner, Outgoing item) {
  auto boxed = std::make_shared<Outgoing>(std::move(item));
  if (post(std::move(owner), [this, boxed] { push(std::move(*boxed)); })) return;
  if (boxed->done) boxed->done(ErrClosed);
}

// What resumes `waiter` with a write's result, on its own executor.
template <class Handler>
std::function<void(Error)> resumer(std::shared_ptr<Waiter<Handler>> waiter) {
  auto target = asio::prefer(asio::get_associated_executor(waiter->handler),
                             asio::execution::outstanding_work.tracked);
  return [waiter, target](Error err) {
    auto resume = [waiter, err = std::move(err)]() mutable {
      std::move(waiter->handler)(std::move(err));
    };
    // On the writer's own thread the writer goes on at once, but never from inside its own
    // call.
    if (waiter->initiated) {
      asio::dispatch(target, std::move(resume));
    } else {
      asio::post(target, std::move(resume));
    }
  };
}

// Not a coroutine: g++ 12 destroys a lambda passed by value inside a co_await expression twice.
asio::awaitable<Error> WriteQueue::Write(std::shared_ptr<void> owner, Outgoing item) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Error)>(
      [this, owner = std::move(owner)](auto handler, Outgoing item) mutable {
        auto waiter = std::make_shared<Waiter<decltype(handler)>>(std::move(handler));
        item.done = resumer(waiter);
        // On the connection's own thread, with nothing on its way to the queue (no message, no
        // close), the message is queued (and its write started) at once: no hand-off, same
        // order.
        if (posted_ == 0 && runningHere(strand_)) {
          push(std::move(item));
        } else {
          Enqueue(std::move(owner), std::move(item));
        }
        waiter->initiated = true;
      },
      asio::use_awaitable, std::move(item));
}

asio::awaitable<Error> WriteQueue::WriteAtOnce(std::shared_ptr<void> owner, Outgoing item) {
  // The queue's state is read on its own thread only.
  if (posted_ != 0 || !runningHere(strand_) || closed_ || writing_ != 0 || !queue_.empty() ||
      !batches(item.type)) {
    auto write = Write(std::move(owner), std::move(item));
    co_return co_await std::move(write);
  }
  queued_bytes_ += item.Bytes();
  queue_.push_back(std::move(item));
  writing_ = 1;
  std::optional<Error> now;
  try {
    now = socket_.TryWrite(queue_.begin());
  } catch (const std::exception& e) {
    co_return failedStart(1, e);
  }
  if (now) {
    queued_bytes_ -= queue_.front().Bytes();
    queue_.pop_front();
    writing_ = 0;
    co_return *now;
  }
  // Under way: the rest when the system has room.
  auto written = writingNow();
  co_return co_await std::move(written);
}

// Not a coroutine, as Write.
asio::awaitable<Error> WriteQueue::writingNow() {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Error)>(
      [this](auto handler) {
        auto waiter = std::make_shared<Waiter<decltype(handler)>>(std::move(handler));
        queue_.front().done = resumer(waiter);
        waiter->initiated = true;
      },
      asio::use_awaitable);
}

bool WriteQueue::QueueAhead(const std::shared_ptr<void>& owner, Outgoing& item) {
  if (posted_ != 0 || !runningHere(strand_)) return false;
  push(std::move(item), /*start=*/false);
  if (!kick_posted_ && writing_ == 0 && !queue_.empty()) {
    kick_posted_ = true;
    // Not counted in posted_: it queues nothing, so order does not depend on it.
    loop_->Post(strand_, [this, owner] {
      kick_posted_ = false;
      if (writing_ == 0 && !queue_.empty()) writeFront();
    });
  }
  return true;
}

bool WriteQueue::QueueAhead(const std::shared_ptr<void>& owner, MessageType type,
                            std::string& data) {
  Outgoing item{type, std::move(data), 0, {}, {}};
  if (QueueAhead(owner, item)) return true;
  data = std::move(item.data);
  return false;
}

void WriteQueue::Close(std::shared_ptr<void> owner) {
  post(std::move(owner), [this] { CloseOnStrand(); });
}

void WriteQueue::CloseOnStrand() {
  closed_ = true;
  socket_.CloseNow();
}

void WriteQueue::push(Outgoing item, bool start) {
  if (closed_) {
    if (item.done) item.done(ErrClosed);
    return;
  }
  if (queued_bytes_ > 0 && queued_bytes_ + item.Bytes() > max_bytes_) {
    log::Printf("{}: over {} bytes waiting to be written, closing", socket_.LogName(), max_bytes_);
    drop();
    if (item.done) item.done(ErrClosed);
    return;
  }
  queued_bytes_ += item.Bytes();
  queue_.push_back(std::move(item));
  if (writing_ != 0 || !start) return;
  writeFront();
}

// Written directly from here, not from a coroutine: a batch costs one socket operation.
void WriteQueue::writeFront() {
  if (closed_) {
    failFrom(0);
    return;
  }
  std::size_t count = 1, bytes = queue_.front().Bytes();
  if (batches(queue_.front().type)) {
    for (auto it = std::next(queue_.begin());
         it != queue_.end() && batches(it->type) && count < kBatchMessages && bytes < kBatchBytes;
         ++it) {
      ++count;
      bytes += it->Bytes();
    }
  }
  writing_ = count;
  try {
    socket_.StartWrite(queue_.begin(), count);
  } catch (const std::exception& e) {
    failedStart(count, e);
  }
}

// Only this connection ends; what was queued fails.
Error WriteQueue::failedStart(std::size_t count, const std::exception& e) {
  Error err = Error::New(e.what());
  log::Printf("{}: write failed: {}", socket_.LogName(), err.Message());
  std::list<Outgoing> batch;
  batch.splice(batch.end(), queue_, queue_.begin(),
               std::next(queue_.begin(), static_cast<std::ptrdiff_t>(count)));
  writing_ = 0;
  drop();
  complete(batch, err);
  return err;
}

void WriteQueue::Written(Error err) {
  std::list<Outgoing> batch;
  batch.splice(batch.end(), queue_, queue_.begin(),
               std::next(queue_.begin(), static_cast<std::ptrdiff_t>(writing_)));
  writing_ = 0;
  // The queue is in order before its writers may go on (and queue again) from `done`.
  if (!queue_.empty()) writeFront();
  complete(batch, err);
}

void WriteQueue::complete(std::list<Outgoing>& batch, const Error& err) {
  for (Outgoing& item : batch) {
    queued_bytes_ -= item.Bytes();
    if (item.done) item.done(err);
  }
}

void WriteQueue::drop() {
  CloseOnStrand();
  // The messages being written, if any, stay until their write ends.
  failFrom(writing_);
}

void WriteQueue::failFrom(std::size_t first) {
  std::list<Outgoing> failed;
  failed.splice(failed.end(), queue_, std::next(queue_.begin(), static_cast<std::ptrdiff_t>(first)),
                queue_.end());
  complete(failed, ErrClosed);
}

}  // namespace quillport::net
