#include "internal/net/write_queue.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/net/errors.h"

namespace quillport::net {

namespace asio = boost::asio;

WriteQueue::WriteQueue(std::shared_ptr<EventLoop> loop, asio::any_io_executor strand, Hooks hooks,
                       std::size_t max_bytes, std::string name, const char* task_name)
    : loop_(std::move(loop)),
      strand_(std::move(strand)),
      hooks_(std::move(hooks)),
      max_bytes_(max_bytes),
      name_(std::move(name)),
      task_name_(task_name) {}

void WriteQueue::Enqueue(std::shared_ptr<void> owner, Outgoing item) {
  auto boxed = std::make_shared<Outgoing>(std::move(item));
  const bool posted = loop_->Post(strand_, [this, owner = std::move(owner), boxed]() mutable {
    push(std::move(owner), std::move(*boxed));
  });
  if (!posted && boxed->done) boxed->done(ErrClosed);
}

// Not a coroutine: g++ 12 destroys a lambda passed by value inside a co_await expression twice.
asio::awaitable<Error> WriteQueue::Write(std::shared_ptr<void> owner, Outgoing item) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Error)>(
      [this, owner = std::move(owner)](auto handler, Outgoing item) mutable {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto target = asio::prefer(asio::get_associated_executor(*shared),
                                   asio::execution::outstanding_work.tracked);
        item.done = [shared, target](Error err) {
          asio::post(target, [shared, err = std::move(err)]() mutable {
            std::move (*shared)(std::move(err));
          });
        };
        Enqueue(std::move(owner), std::move(item));
      },
      asio::use_awaitable, std::move(item));
}

void WriteQueue::Close(std::shared_ptr<void> owner) {
  loop_->Post(strand_, [this, owner = std::move(owner)] { CloseOnStrand(); });
}

void WriteQueue::CloseOnStrand() {
  closed_ = true;
  hooks_.close_now();
}

void WriteQueue::push(std::shared_ptr<void> owner, Outgoing item) {
  if (closed_) {
    if (item.done) item.done(ErrClosed);
    return;
  }
  if (queued_bytes_ > 0 && queued_bytes_ + item.Bytes() > max_bytes_) {
    if (item.done) item.done(ErrClosed);
    log::Printf("{}: over {} bytes waiting to be written, closing", name_, max_bytes_);
    drop();
    return;
  }
  queued_bytes_ += item.Bytes();
  queue_.push_back(std::move(item));
  if (writing_) return;
  writing_ = true;
  asio::co_spawn(strand_, writeLoop(std::move(owner)), task::LogFailure{task_name_});
}

void WriteQueue::drop() {
  CloseOnStrand();
  std::deque<Outgoing> dropped;
  dropped.swap(queue_);
  for (Outgoing& item : dropped) {
    queued_bytes_ -= item.Bytes();
    if (item.done) item.done(ErrClosed);
  }
}

// `owner` keeps the connection, and so this queue, alive until the loop ends.
asio::awaitable<void> WriteQueue::writeLoop([[maybe_unused]] std::shared_ptr<void> owner) {
  while (!queue_.empty()) {
    // On the heap: g++ 12 misreads some large locals of a coroutine frame.
    auto item = std::make_unique<Outgoing>(std::move(queue_.front()));
    queue_.pop_front();
    Error err;
    bool threw = false;
    if (closed_) {
      err = ErrClosed;
    } else {
      try {
        err = co_await hooks_.write(*item);
      } catch (const std::exception& e) {
        err = Error::New(e.what());
        threw = true;
      }
    }
    queued_bytes_ -= item->Bytes();
    if (item->done) item->done(err);
    if (threw) {
      log::Printf("{}: write failed: {}", name_, err.Message());
      drop();
    }
  }
  writing_ = false;
}

}  // namespace quillport::net
