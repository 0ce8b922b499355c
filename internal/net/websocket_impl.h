#pragma once

// The WebSocket connection over one stream type. Included only by the files that make one
// (websocket_streams.h).

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/peer_lines.h"
#include "internal/net/ack_sweep.h"
#include "internal/net/endpoint.h"
#include "internal/net/errors.h"
#include "internal/net/event_loop.h"
#include "internal/net/frame_reader.h"
#include "internal/net/limits.h"
#include "internal/net/outgoing_frames.h"
#include "internal/net/prompt_ack.h"
#include "internal/net/websocket.h"
#include "internal/net/websocket_streams.h"
#include "internal/net/write_queue.h"

namespace quillport::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Whether `stream` holds more of what the peer sent, already taken from the system (a TLS
// stream's further records, say). Overloads for such streams are found by argument-dependent
// lookup; a socket holds nothing.
template <class Stream>
bool HasUnreadInput(Stream& /*stream*/) {
  return false;
}

template <class Stream>
class WebSocketImpl final : public AcceptingWebSocket,
                            private WriteQueue::Socket,
                            private AckDebtor {
  // A plain TCP socket, which may be written without waiting.
  static constexpr bool kWritesAtOnce = std::is_same_v<Stream, BoundedSocket>;
  // A TLS stream, whose read gives one record.
  static constexpr bool kRecords = std::is_same_v<Stream, TlsStream>;

 public:
  WebSocketImpl(Stream&& stream, asio::ip::tcp::endpoint remote, std::shared_ptr<EventLoop> loop,
                std::string route, const WebSocketLimits& limits)
      : loop_(std::move(loop)),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        route_(std::move(route)),
        limits_(limits),
        reader_(limits_.max_message_bytes),
        queue_(loop_, stream_.get_executor(), *this, limits_.max_queued_bytes) {}

  // The handshake is the WebSocket layer's; the frames after it are this connection's own.
  asio::awaitable<Error> Accept(const http::request<http::string_body>& request) override {
    // Over the stream in place: the connection may be closed meanwhile.
    websocket::stream<Stream&, false> handshake(stream_);
    handshake.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(http::field::server); }));
    auto [ec] = co_await handshake.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return writeError(ec);
    if constexpr (kWritesAtOnce || kRecords) {
      // Writes (on TCP) and reads (of further TLS records) that find nothing to do return at
      // once instead of waiting; every asynchronous one does anyway.
      boost::system::error_code ignored;
      beast::get_lowest_layer(stream_).non_blocking(true, ignored);
    }
    co_return Error{};
  }

  asio::awaitable<Result<Message>> ReadMessage() override {
    if (next_) {
      Message m = std::move(*next_);
      next_.reset();
      co_return m;
    }
    for (;;) {
      if (ended_) co_return end_;
      const FrameReader::Event event = pending_ ? *std::exchange(pending_, std::nullopt) : parse();
      switch (event) {
        case FrameReader::Event::kMessage:
          co_return taken();
        case FrameReader::Event::kClose: {
          const std::uint16_t code = reader_.CloseCode();
          const std::string reason = reader_.Payload();
          co_await closeHandshake(code == 0 ? std::uint16_t{websocket::close_code::normal} : code);
          co_return ended(readError(websocket::error::closed, code, reason));
        }
        case FrameReader::Event::kError:
          if (reader_.Error() == websocket::error::message_too_big) {
            log::Peers().Printf(peer(), "{}: message over {} bytes, closing with 1009", LogName(),
                                limits_.max_message_bytes);
          }
          co_await closeHandshake(reader_.ErrorCloseCode());
          co_return ended(writeError(reader_.Error()));
        case FrameReader::Event::kOutOfMemory:
          co_return outOfMemory();
        default:
          break;
      }
      if (const auto ec = co_await readMore()) {
        if (ec == asio::error::no_memory) co_return outOfMemory();
        co_return ended(readError(ec, 0, {}));
      }
    }
  }

  // Takes the next message apart ahead of ReadMessage when all of it is here. A close frame or a
  // broken rule found on the way waits for ReadMessage, which answers it.
  bool MessageReady() override {
    if (next_) return true;
    if (pending_ || ended_) return false;
    const FrameReader::Event event = parse();
    if (event == FrameReader::Event::kMessage) {
      next_ = taken();
      return true;
    }
    if (event != FrameReader::Event::kNeedMore) pending_ = event;
    return false;
  }

  Error Close() override {
    queue_.Close(shared_from_this());
    return {};
  }

  bool QueueAhead(MessageType type, std::string& data) override {
    return queue_.QueueAhead(shared_from_this(), type, data);
  }

  void Enqueue(MessageType type, std::string data, std::function<void(Error)> done) override {
    queue_.Enqueue(shared_from_this(), Outgoing{type, std::move(data), 0, {}, std::move(done)});
  }

  asio::awaitable<Error> WriteMessage(MessageType type, std::string data) override {
    return queue_.WriteAtOnce(shared_from_this(), Outgoing{type, std::move(data), 0, {}, {}});
  }

  // The close frame, then the peer's (what comes before it is dropped) and the end of the
  // connection, within the closing deadline.
  asio::awaitable<Error> WriteClose(std::uint16_t code, std::string reason) override {
    CloseDeadline deadline(*this);
    Error err = co_await writeClose(code, std::move(reason));
    if (!err) {
      co_await peerClose();
      co_await teardown();
    }
    CloseNow();
    ended(ErrClosed);
    co_return err;
  }

  const asio::ip::tcp::endpoint& RemoteEndpoint() const override { return remote_; }

  void CloseNow() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream_).close(ignored);
  }

 private:
  // Closes the socket unless the closing exchange is over within kCloseTimeout.
  class CloseDeadline {
   public:
    explicit CloseDeadline(WebSocketImpl& ws) : timer_(ws.stream_.get_executor(), kCloseTimeout) {
      timer_.async_wait([self = ws.self()](const boost::system::error_code& ec) {
        if (!ec) self->CloseNow();
      });
    }
    ~CloseDeadline() { timer_.cancel(); }
    CloseDeadline(const CloseDeadline&) = delete;
    CloseDeadline& operator=(const CloseDeadline&) = delete;

   private:
    asio::steady_timer timer_;
  };

  // The next event in what has been read: a message, the peer's close frame, a broken rule, no
  // memory, or the need for more. Pings are answered and pongs dropped on the way.
  FrameReader::Event parse() {
    for (;;) {
      std::size_t used = 0;
      const FrameReader::Event event = reader_.Read(unread(), used);
      in_.consume(used);
      if (event == FrameReader::Event::kPing) {
        Outgoing pong{kPongMessage, reader_.Payload(), 0, {}, {}};
        if (!queue_.QueueAhead(shared_from_this(), pong)) {
          queue_.Enqueue(shared_from_this(), std::move(pong));
        }
      } else if (event != FrameReader::Event::kPong) {
        return event;
      }
    }
  }

  std::string_view unread() const {
    return {static_cast<const char*>(in_.data().data()), in_.size()};
  }

  // One system read more. A read that filled an idle connection's room, or brought more than
  // that, means the peer is streaming, and the next reads ahead; so does a TLS record that the
  // TLS layer holds still undelivered.
  asio::awaitable<boost::system::error_code> readMore() {
    const std::size_t room = streaming_ ? kReadAhead : kIdleReadRoom;
    asio::mutable_buffer space;
    try {
      space = in_.prepare(room);
    } catch (const std::exception&) {
      co_return asio::error::no_memory;
    }
    auto [ec, n] = co_await stream_.async_read_some(space, asio::as_tuple(asio::use_awaitable));
    in_.commit(n);
    if constexpr (kRecords) {
      if (!ec) takeHeldRecords();
    }
    streaming_ = !ec && (n >= kIdleReadRoom || HasUnreadInput(stream_));
    co_return ec;
  }

  // The further records the TLS layer already holds, taken without a round through the event
  // loop each. One that is not all here yet waits for the next read; so does a failure, which
  // that read meets again.
  void takeHeldRecords() {
    while (HasUnreadInput(stream_) && in_.size() < kReadAhead) {
      boost::system::error_code ec;
      asio::mutable_buffer space;
      try {
        space = in_.prepare(kReadAhead);
      } catch (const std::exception&) {
        return;
      }
      const std::size_t n = stream_.read_some(space, ec);
      in_.commit(n);
      if (ec || n == 0) return;
    }
  }

  // The message just read, leaving an idle connection no read buffer.
  Message taken() {
    const bool drained = in_.size() == 0 && !HasUnreadInput(stream_);
    // The peer may be waiting for the ACK. While more of what it sent is already read, it is
    // still sending and the system acknowledges anyway.
    if (drained) oweAck();
    if (drained && !streaming_) in_ = beast::flat_buffer();
    return Message{reader_.Type(), reader_.TakeMessage()};
  }

  // Unless a write carries it first, the ACK goes out with the loop's next sweep.
  void oweAck() {
    if constexpr (kAckNowWorks) {
      if (owes_ack_.exchange(true)) return;
      loop_->Acks().Owe(std::shared_ptr<AckDebtor>(self(), static_cast<AckDebtor*>(this)));
    }
  }

  void AckIfOwed() override {
    if (!owes_ack_.exchange(false)) return;
    asio::dispatch(stream_.get_executor(), [self = self()] {
      auto& socket = beast::get_lowest_layer(self->stream_);
      if (socket.is_open()) AckNow(socket.native_handle());
    });
  }

  Error outOfMemory() {
    in_ = beast::flat_buffer();
    log::Peers().Printf(peer(), "{}: out of memory for a message, closing", LogName());
    CloseNow();
    return ended(Error::New("out of memory"));
  }

  // Every later read gets `err`; nothing more is read.
  Error ended(Error err) {
    ended_ = true;
    end_ = err;
    in_ = beast::flat_buffer();
    return err;
  }

  // Not a coroutine: g++ 12 mishandles a temporary message inside a co_await expression.
  asio::awaitable<Error> writeClose(std::uint16_t code, std::string reason) {
    return queue_.Write(shared_from_this(),
                        Outgoing{kCloseMessage, {}, code, std::move(reason), {}});
  }

  // Answers the peer's close frame or a broken rule with a close frame, and ends the connection.
  asio::awaitable<void> closeHandshake(std::uint16_t code) {
    CloseDeadline deadline(*this);
    Error err = co_await writeClose(code, {});
    if (!err) co_await teardown();
    CloseNow();
  }

  // Reads until the peer's close frame, or until the connection fails.
  asio::awaitable<void> peerClose() {
    if (pending_) co_return;  // the close frame, or a broken rule, is here already
    for (;;) {
      const FrameReader::Event event = parse();
      if (event == FrameReader::Event::kMessage) {
        (void)reader_.TakeMessage();
        continue;
      }
      if (event != FrameReader::Event::kNeedMore) co_return;
      if (co_await readMore()) co_return;
    }
  }

  // The end of TCP (and TLS) after the closing handshake, bounded by the stream's teardown.
  asio::awaitable<void> teardown() {
    auto token = asio::as_tuple(asio::use_awaitable);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this](auto handler) {
          using beast::websocket::async_teardown;
          async_teardown(beast::role_type::server, stream_, std::move(handler));
        },
        token);
  }

  // Whom the log's peer lines name.
  std::string peer() const { return Unmapped(remote_.address()).to_string(); }

  std::string LogName() const override {
    return fmt::format("WebSocket {} from {}", route_, EndpointText(remote_));
  }

  // Messages on the wire, framed here, in one write; on the strand, from the write queue.
  void StartWrite(std::list<Outgoing>::iterator first, std::size_t count) override {
    if (close_sent_) {
      // Nothing follows a close frame.
      asio::post(stream_.get_executor(), [self = self()] {
        self->queue_.Written(writeError(asio::error::operation_aborted));
      });
      return;
    }
    if (first->type != kTextMessage && first->type != kBinaryMessage &&
        first->type != kPongMessage && first->type != kCloseMessage) {
      asio::post(stream_.get_executor(), [self = self(), type = first->type] {
        self->queue_.Written(Error::New("websocket: unknown message type " + std::to_string(type)));
      });
      return;
    }
    // What goes out carries the ACK.
    owes_ack_ = false;
    auto frames = std::make_unique<OutgoingFrames>(first, count);
    close_sent_ = first->type == kCloseMessage;
    const auto buffers = frames->Buffers();
    writeRest(std::move(frames),
              beast::buffers_suffix<std::span<const asio::const_buffer>>(buffers));
  }

  // A message alone, on a TCP socket: written at once when the system has room for all of it.
  // Over TLS, whose write takes the bytes before it knows whether the socket has room, it goes
  // the usual way; so does anything after a close frame, which fails there.
  std::optional<Error> TryWrite(std::list<Outgoing>::iterator item) override {
    if (!kWritesAtOnce || close_sent_) {
      StartWrite(item, 1);
      return std::nullopt;
    }
    owes_ack_ = false;
    auto frames = std::make_unique<OutgoingFrames>(item, 1);
    const auto buffers = frames->Buffers();
    boost::system::error_code ec;
    const std::size_t n = stream_.write_some(buffers, ec);
    if (!ec && n == asio::buffer_size(buffers)) return Error{};
    if (ec && ec != asio::error::would_block) return writeError(ec);
    beast::buffers_suffix<std::span<const asio::const_buffer>> rest(buffers);
    rest.consume(n);
    writeRest(std::move(frames), rest);
    return std::nullopt;
  }

  // Writes what of `frames` is left, then tells the queue.
  void writeRest(std::unique_ptr<OutgoingFrames> frames,
                 const beast::buffers_suffix<std::span<const asio::const_buffer>>& rest) {
    asio::async_write(stream_, rest,
                      [self = self(), frames = std::move(frames)](
                          const boost::system::error_code& ec, std::size_t) {
                        self->queue_.Written(ec ? writeError(ec) : Error{});
                      });
  }

  std::shared_ptr<WebSocketImpl> self() {
    return std::static_pointer_cast<WebSocketImpl>(shared_from_this());
  }

  std::shared_ptr<EventLoop> loop_;  // first member: destroyed after the stream
  Stream stream_;
  asio::ip::tcp::endpoint remote_;
  std::string route_;
  WebSocketLimits limits_;
  beast::flat_buffer in_;   // read, not yet taken by the frame reader
  bool streaming_ = false;  // the peer is streaming: the next read reads ahead
  FrameReader reader_;
  std::optional<Message> next_;                // taken apart by MessageReady
  std::optional<FrameReader::Event> pending_;  // found by MessageReady, for ReadMessage
  bool ended_ = false;
  Error end_;
  bool close_sent_ = false;
  std::atomic<bool> owes_ack_ = false;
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
