#pragma once

// The WebSocket connection over one stream type. Included only by the files that instantiate it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/net/endpoint.h"
#include "internal/net/errors.h"
#include "internal/net/limits.h"
#include "internal/net/websocket.h"

namespace quillport::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

template <class Stream>
class WebSocketImpl final : public WebSocket {
 public:
  // `keep_alive` holds the io_context of the stream for as long as this object lives; `route`
  // names the connection's path in log lines.
  WebSocketImpl(Stream&& stream, asio::ip::tcp::endpoint remote, std::shared_ptr<void> keep_alive,
                std::string route, const WebSocketLimits& limits)
      : keep_alive_(std::move(keep_alive)),
        ws_(std::move(stream)),
        executor_(ws_.get_executor()),
        remote_(std::move(remote)),
        route_(std::move(route)),
        limits_(limits) {}

  // Answers the (already checked) upgrade request with 101.
  asio::awaitable<Error> Accept(const http::request<http::string_body>& request) {
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(http::field::server); }));
    ws_.read_message_max(limits_.max_message_bytes);
    ws_.auto_fragment(false);
    auto [ec] = co_await ws_.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return writeError(ec);
    // Bounds only the closing handshake: the open connection has no deadline and no pings.
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(1),
                                                   websocket::stream_base::none(), false});
    co_return Error{};
  }

  asio::awaitable<Result<Message>> ReadMessage() override {
    try {
      read_buffer_.clear();
      auto [ec, n] = co_await ws_.async_read(read_buffer_, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return readFailure(ec);
      co_return Message{ws_.got_text() ? kTextMessage : kBinaryMessage,
                        beast::buffers_to_string(read_buffer_.data())};
    } catch (const std::exception& e) {
      // Out of memory for this peer's message, say: this connection ends, nothing else.
      read_buffer_ = beast::flat_buffer();
      co_return Error::New(e.what());
    }
  }

  Error Close() override {
    asio::post(executor_, [self = self()] {
      self->closed_ = true;
      self->CloseNow();
    });
    return {};
  }

  void Enqueue(std::int64_t type, std::string data, std::function<void(Error)> done) override {
    asio::post(executor_, [self = self(),
                           item = Item{type, std::move(data), 0, {}, std::move(done)}]() mutable {
      self->push(std::move(item));
    });
  }

  // Not coroutines: the awaitable comes straight from the initiation.
  asio::awaitable<Error> WriteMessage(std::int64_t type, std::string data) override {
    return queueAndWait(Item{type, std::move(data), 0, {}, {}});
  }

  asio::awaitable<Error> WriteClose(std::uint16_t code, std::string reason) override {
    return queueAndWait(Item{kCloseMessage, {}, code, std::move(reason), {}});
  }

  const asio::ip::tcp::endpoint& RemoteEndpoint() const override { return remote_; }

  // Closes the socket at once; on the connection's strand only.
  void CloseNow() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  struct Item {
    std::int64_t type;
    std::string data;
    std::uint16_t code;  // close frames
    std::string reason;  // close frames
    std::function<void(Error)> done;
  };

  Error readFailure(const boost::system::error_code& ec) {
    if (ec == websocket::error::message_too_big) {
      log::Printf("WebSocket {} from {}: message over {} bytes, closing with 1009", route_,
                  EndpointText(remote_), limits_.max_message_bytes);
    }
    const websocket::close_reason& reason = ws_.reason();
    return readError(ec, reason.code, {reason.reason.data(), reason.reason.size()});
  }

  std::shared_ptr<WebSocketImpl> self() {
    return std::static_pointer_cast<WebSocketImpl>(shared_from_this());
  }

  // Queues `item` and resumes the caller on its own executor once the item is written.
  asio::awaitable<Error> queueAndWait(Item item) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Error)>(
        [self = self()](auto handler, Item item) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          auto target = asio::prefer(asio::get_associated_executor(*shared),
                                     asio::execution::outstanding_work.tracked);
          item.done = [shared, target](Error err) {
            asio::post(target, [shared, err = std::move(err)]() mutable {
              std::move (*shared)(std::move(err));
            });
          };
          asio::post(self->executor_,
                     [self, item = std::move(item)]() mutable { self->push(std::move(item)); });
        },
        asio::use_awaitable, std::move(item));
  }

  static std::size_t bytesOf(const Item& item) { return item.data.size() + item.reason.size(); }

  // On the strand.
  void push(Item item) {
    if (closed_) {
      if (item.done) item.done(closedError());
      return;
    }
    if (queued_bytes_ > 0 && queued_bytes_ + bytesOf(item) > limits_.max_queued_bytes) {
      if (item.done) item.done(closedError());
      overflow();
      return;
    }
    queued_bytes_ += bytesOf(item);
    queue_.push_back(std::move(item));
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(executor_, writeLoop(self()), task::LogFailure{"WebSocket write"});
  }

  // The peer stopped reading: the connection ends and what it was sent is dropped.
  void overflow() {
    log::Printf("WebSocket {} from {}: over {} bytes waiting to be written, closing", route_,
                EndpointText(remote_), limits_.max_queued_bytes);
    drop();
  }

  void drop() {
    closed_ = true;
    CloseNow();
    std::deque<Item> dropped;
    dropped.swap(queue_);
    for (Item& item : dropped) {
      queued_bytes_ -= bytesOf(item);
      if (item.done) item.done(closedError());
    }
  }

  // Takes `self` so that the connection outlives the loop.
  static asio::awaitable<void> writeLoop(std::shared_ptr<WebSocketImpl> self) {
    while (!self->queue_.empty()) {
      auto item = std::make_unique<Item>(std::move(self->queue_.front()));
      self->queue_.pop_front();
      Error err;
      bool threw = false;
      try {
        err = co_await self->writeOne(*item);
      } catch (const std::exception& e) {
        err = Error::New(e.what());
        threw = true;
      }
      self->queued_bytes_ -= bytesOf(*item);
      if (item->done) item->done(err);
      if (threw) {
        log::Printf("WebSocket {} from {}: write failed: {}", self->route_,
                    EndpointText(self->remote_), err.Message());
        self->drop();
      }
    }
    self->writing_ = false;
  }

  asio::awaitable<Error> writeOne(Item& item) {
    boost::system::error_code ec;
    if (item.type == kTextMessage || item.type == kBinaryMessage) {
      ws_.text(item.type == kTextMessage);
      std::tuple<boost::system::error_code, std::size_t> written =
          co_await ws_.async_write(asio::buffer(item.data), asio::as_tuple(asio::use_awaitable));
      ec = std::get<0>(written);
    } else if (item.type == kCloseMessage) {
      websocket::close_reason reason;
      reason.code = item.code;
      std::string_view text = item.reason;
      if (text.empty() && item.data.size() >= 2) {
        reason.code = static_cast<std::uint16_t>(static_cast<unsigned char>(item.data[0]) << 8 |
                                                 static_cast<unsigned char>(item.data[1]));
        text = std::string_view(item.data).substr(2);
      }
      // A close frame holds at most 123 bytes of reason.
      reason.reason.assign(text.data(), std::min<std::size_t>(text.size(), 123));
      std::tuple<boost::system::error_code> closed =
          co_await ws_.async_close(reason, asio::as_tuple(asio::use_awaitable));
      ec = std::get<0>(closed);
    } else {
      co_return Error::New("websocket: unknown message type " + std::to_string(item.type));
    }
    co_return ec ? writeError(ec) : Error{};
  }

  std::shared_ptr<void> keep_alive_;  // first member: destroyed after the stream
  websocket::stream<Stream, false> ws_;
  asio::any_io_executor executor_;
  asio::ip::tcp::endpoint remote_;
  std::string route_;
  WebSocketLimits limits_;
  beast::flat_buffer read_buffer_;
  // Strand only.
  std::deque<Item> queue_;
  std::size_t queued_bytes_ = 0;  // queued or being written
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace quillport::net::detail
