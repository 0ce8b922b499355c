/*
 * Runs the client side of a WebSocket over plain TCP or TLS as coroutines that return failures as
 * Error values. Connect picks the stream type, connect builds a Peer of it, and Open dials and
 * upgrades before the caller gets the object. Sends, reads, pings and the close then share one
 * Beast stream. There is no lock around that stream or the collected pongs, so the calls belong on
 * the executor the peer was made with.
 */
#include "internal/net/testing/ws_peer.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/net/testing/dial.h"

namespace quillport::net::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using detail::FromCode;

constexpr auto kConnectBound = std::chrono::seconds(10);

template <class Stream>
class Peer final : public WsPeer {
 public:
  explicit Peer(asio::any_io_executor ex) : ws_(makeStream(std::move(ex))) {
    // Beast calls this from inside a read, so a pong is collected only while Read is in progress.
    // The callback captures this: a Peer must stay at its address, which the shared_ptr made in
    // connect ensures.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
    });
    // Zero lifts Beast's limit on the size of an incoming message.
    ws_.read_message_max(0);
  }

  asio::awaitable<Error> Open(std::uint16_t port, std::string target, WsOptions options,
                              HttpReply* refusal) {
    auto& tcp = beast::get_lowest_layer(ws_);
    // A single deadline, set before dialing and not renewed here, so that the dial and the upgrade
    // share the ten seconds.
    tcp.expires_after(kConnectBound);
    if (Error err = co_await detail::Dial(ws_.next_layer(), port, options.host)) co_return err;
    // The option is the inverse of the setting: nagle false turns TCP_NODELAY on, and small frames
    // leave without waiting for an ACK.
    tcp.socket().set_option(asio::ip::tcp::no_delay(!options.nagle));
    ws_.auto_fragment(options.fragment);
    // The decorator edits the upgrade request just before it is sent, so it has to be set ahead of
    // async_handshake.
    ws_.set_option(
        websocket::stream_base::decorator([origin = options.origin](websocket::request_type& req) {
          if (origin) req.set(http::field::origin, *origin);
        }));
    websocket::response_type res;
    const std::string host = fmt::format("{}:{}", options.host, port);
    auto [ec] =
        co_await ws_.async_handshake(res, host, target, asio::as_tuple(asio::use_awaitable));
    // Without this the connect deadline would stay armed and end a later read or write.
    tcp.expires_never();
    if (!ec) co_return Error{};
    if (res.result_int() == 0) co_return FromCode(ec);
    if (refusal) *refusal = detail::ToReply(res);
    co_return Error::New(
        fmt::format("upgrade refused with {}: {}", res.result_int(), ec.message()));
  }

  // The coroutine owns data, which keeps the bytes alive until the write has finished.
  asio::awaitable<Error> Send(MessageType type, std::string data) override {
    ws_.binary(type == kBinaryMessage);
    auto [ec, n] =
        co_await ws_.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    co_return ec ? FromCode(ec) : Error{};
  }

  asio::awaitable<Result<Message>> Read() override {
    // async_read appends to the buffer, so the previous message has to go first.
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, asio::as_tuple(asio::use_awaitable));
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      co_return Error::New(
          fmt::format("close {}: {}", reason.code,
                      std::string_view(reason.reason.data(), reason.reason.size())));
    }
    if (ec) co_return FromCode(ec);
    co_return Message{ws_.got_text() ? kTextMessage : kBinaryMessage,
                      beast::buffers_to_string(buffer_.data())};
  }

  // A ping payload holds at most 125 bytes; ping_data throws on longer data instead of yielding an
  // Error.
  asio::awaitable<Error> Ping(std::string data) override {
    auto [ec] = co_await ws_.async_ping(websocket::ping_data(data.data(), data.size()),
                                        asio::as_tuple(asio::use_awaitable));
    co_return ec ? FromCode(ec) : Error{};
  }

  std::vector<std::string> Pongs() const override { return pongs_; }

  asio::awaitable<Result<std::uint16_t>> Close(std::uint16_t code,
                                               std::chrono::milliseconds timeout) override {
    // The first value bounds the closing handshake; the other two leave the connection without an
    // idle limit and without keep-alive pings.
    ws_.set_option(websocket::stream_base::timeout{timeout, websocket::stream_base::none(), false});
    auto [ec] =
        co_await ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code)),
                                 asio::as_tuple(asio::use_awaitable));
    // The server may end TCP (or TLS) before this side has read to its end.
    if (ec && ec != asio::error::eof && ec != asio::ssl::error::stream_truncated) {
      co_return FromCode(ec);
    }
    co_return static_cast<std::uint16_t>(ws_.reason().code);
  }

  // Closing the socket makes a pending read or write complete with an error, which is how a
  // blocked call is released. It touches the stream directly and so must run on the peer's
  // executor.
  void Abort() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  static Stream makeStream(asio::any_io_executor ex) {
    // The branch is chosen at compile time because the two streams have different constructors:
    // only the TLS one takes a context.
    if constexpr (std::is_same_v<Stream, detail::TlsStream>) {
      return Stream(std::move(ex), detail::ClientTls());
    } else {
      return Stream(std::move(ex));
    }
  }

  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  std::vector<std::string> pongs_;
};

// Takes its arguments by value since the coroutine may be suspended long after the caller's own
// copies are gone. When Open fails, the last reference to the peer goes with this frame.
template <class Stream>
asio::awaitable<Result<std::shared_ptr<WsPeer>>> connect(asio::any_io_executor ex,
                                                         std::uint16_t port, std::string target,
                                                         WsOptions options, HttpReply* refusal) {
  auto peer = std::make_shared<Peer<Stream>>(std::move(ex));
  if (Error err = co_await peer->Open(port, std::move(target), std::move(options), refusal)) {
    co_return err;
  }
  co_return std::shared_ptr<WsPeer>(std::move(peer));
}

}  // namespace

// Not a coroutine itself: options is copied into connect's parameters during the call, so a
// temporary will do. What refusal points to must outlive the awaited result.
asio::awaitable<Result<std::shared_ptr<WsPeer>>> WsPeer::Connect(asio::any_io_executor ex,
                                                                 std::uint16_t port,
                                                                 std::string target,
                                                                 const WsOptions& options,
                                                                 HttpReply* refusal) {
  if (options.tls) {
    return connect<detail::TlsStream>(std::move(ex), port, std::move(target), options, refusal);
  }
  return connect<detail::PlainStream>(std::move(ex), port, std::move(target), options, refusal);
}

}  // namespace quillport::net::testing
