#pragma once

// The WebSocket connection over one stream type. Included only by the files that make one
// (websocket_streams.h).

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/peer_lines.h"
#include "internal/net/endpoint.h"
#include "internal/net/errors.h"
#include "internal/net/event_loop.h"
#include "internal/net/limits.h"
#include "internal/net/message_buffer.h"
#include "internal/net/prompt_ack.h"
#include "internal/net/read_ahead_stream.h"
#include "internal/net/websocket.h"
#include "internal/net/websocket_streams.h"
#include "internal/net/write_queue.h"

namespace quillport::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

template <class Stream>
class WebSocketImpl final : public AcceptingWebSocket, private WriteQueue::Socket {
 public:
  WebSocketImpl(Stream&& stream, asio::ip::tcp::endpoint remote, std::shared_ptr<EventLoop> loop,
                std::string route, const WebSocketLimits& limits)
      : loop_(std::move(loop)),
        ws_(std::move(stream)),
        remote_(std::move(remote)),
        route_(std::move(route)),
        limits_(limits),
        queue_(loop_, ws_.get_executor(), *this, limits_.max_queued_bytes) {}

  asio::awaitable<Error> Accept(const http::request<http::string_body>& request) override {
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
      // Awaited as a deferred operation: no coroutine frame of its own while the read waits.
      auto [ec, n] = co_await ws_.async_read(read_buffer_, asio::as_tuple(asio::deferred));
      if (ec && read_buffer_.OutOfMemory()) {
        read_buffer_.release();
        log::Peers().Printf(peer(), "{}: out of memory for a message, closing", LogName());
        co_return Error::New("out of memory");
      }
      if (ec) co_return readFailure(ec);
      // No reply may follow at once: the peer is not left waiting for the ACK. While more of
      // what it sent is already read, it is still sending and the system acknowledges anyway.
      if (!ws_.next_layer().HoldsUnread()) AckNow(beast::get_lowest_layer(ws_).native_handle());
      co_return Message{ws_.got_text() ? kTextMessage : kBinaryMessage,
                        beast::buffers_to_string(read_buffer_.data())};
    } catch (const std::exception& e) {
      // Out of memory for this peer's message, say: this connection ends, nothing else.
      read_buffer_.release();
      co_return Error::New(e.what());
    }
  }

  Error Close() override {
    queue_.Close(shared_from_this());
    return {};
  }

  void Enqueue(MessageType type, std::string data, std::function<void(Error)> done) override {
    queue_.Enqueue(shared_from_this(), Outgoing{type, std::move(data), 0, {}, std::move(done)});
  }

  asio::awaitable<Error> WriteMessage(MessageType type, std::string data) override {
    return queue_.Write(shared_from_this(), Outgoing{type, std::move(data), 0, {}, {}});
  }

  asio::awaitable<Error> WriteClose(std::uint16_t code, std::string reason) override {
    return queue_.Write(shared_from_this(),
                        Outgoing{kCloseMessage, {}, code, std::move(reason), {}});
  }

  const asio::ip::tcp::endpoint& RemoteEndpoint() const override { return remote_; }

  void CloseNow() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  Error readFailure(const boost::system::error_code& ec) {
    if (ec == websocket::error::message_too_big) {
      log::Peers().Printf(peer(), "{}: message over {} bytes, closing with 1009", LogName(),
                          limits_.max_message_bytes);
    }
    const websocket::close_reason& reason = ws_.reason();
    return readError(ec, reason.code, {reason.reason.data(), reason.reason.size()});
  }

  // Whom the log's peer lines name.
  std::string peer() const { return Unmapped(remote_.address()).to_string(); }

  std::string LogName() const override {
    return fmt::format("WebSocket {} from {}", route_, EndpointText(remote_));
  }

  // One message on the wire; on the strand, from the write queue.
  void StartWrite(Outgoing& item) override {
    auto written = [self = self()](const boost::system::error_code& ec, std::size_t = 0) {
      self->queue_.Written(ec ? writeError(ec) : Error{});
    };
    if (item.type == kTextMessage || item.type == kBinaryMessage) {
      ws_.text(item.type == kTextMessage);
      ws_.async_write(asio::buffer(item.data), std::move(written));
    } else if (item.type == kCloseMessage) {
      websocket::close_reason reason;
      reason.code = item.code;
      // A close frame holds at most 123 bytes of reason.
      reason.reason.assign(item.reason.data(), std::min<std::size_t>(item.reason.size(), 123));
      ws_.async_close(reason, std::move(written));
    } else {
      asio::post(ws_.get_executor(), [self = self(), type = item.type] {
        self->queue_.Written(Error::New("websocket: unknown message type " + std::to_string(type)));
      });
    }
  }

  std::shared_ptr<WebSocketImpl> self() {
    return std::static_pointer_cast<WebSocketImpl>(shared_from_this());
  }

  std::shared_ptr<EventLoop> loop_;  // first member: destroyed after the stream
  websocket::stream<ReadAheadStream<Stream>, false> ws_;
  asio::ip::tcp::endpoint remote_;
  std::string route_;
  WebSocketLimits limits_;
  MessageBuffer read_buffer_;
  WriteQueue queue_;
};

template <class Stream>
std::shared_ptr<AcceptingWebSocket> MakeWebSocket(Stream&& stream, asio::ip::tcp::endpoint remote,
                                                  std::shared_ptr<EventLoop> loop,
                                                  std::string route,
                                                  const WebSocketLimits& limits) {
  return std::make_shared<WebSocketImpl<Stream>>(std::move(stream), std::move(remote),
                                                 std::move(loop), std::move(route), limits);
}

}  // namespace quillport::net::detail
