/*
 * Implements the test WebSocket client over plain TCP or TLS with one class template. Both public
 * connect functions go through connect(), which creates a peer, awaits Open and hands the peer out
 * only when the upgrade succeeded. After that, Send, Read and Close work on the same stream, while
 * Abort closes the socket beneath it. Network failures come back as Error values, because the
 * awaited operations return their error codes instead of throwing.
 */
#include "internal/service/tci/testing/ws_peer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <type_traits>
#include <utility>

namespace quillport::tci::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

Error fromCode(const boost::system::error_code& ec) { return Error::New(ec.message()); }

using PlainStream = beast::tcp_stream;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;

// The client side of TLS for every peer: no certificate is checked.
asio::ssl::context& clientTLS() {
  // Built on first use and then shared by all TLS peers, so it outlives each stream that refers to
  // it.
  static asio::ssl::context context(asio::ssl::context::tls_client);
  return context;
}

template <class Stream>
class Peer final : public WsPeer {
 public:
  explicit Peer(asio::any_io_executor ex) : executor_(ex), ws_(makeStream(ex)) {}

  // Connects from the lowest layer up: TCP, then TLS if used, then the WebSocket upgrade. The
  // first failure ends it, and the peer is not usable afterwards.
  asio::awaitable<Error> Open(std::uint16_t port, std::string target,
                              std::optional<std::string> origin) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    auto [ec] = co_await beast::get_lowest_layer(ws_).async_connect(
        endpoint, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fromCode(ec);
    // Sends small messages at once instead of letting TCP hold them back to merge them.
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
    // Must be decided at compile time, since the plain stream has no TLS handshake to call.
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      auto [tec] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                             asio::as_tuple(asio::use_awaitable));
      if (tec) co_return fromCode(tec);
    }
    // Has to be set before the handshake, which applies it while building the request. Without an
    // origin the header is left out entirely, not sent empty.
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(http::field::origin, *origin);
    }));
    // Zero lifts the library's limit on the size of incoming messages.
    ws_.read_message_max(0);
    // Keeps each outgoing message in a single frame.
    ws_.auto_fragment(false);
    websocket::response_type res;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    auto [hec] =
        co_await ws_.async_handshake(res, host, target, asio::as_tuple(asio::use_awaitable));
    if (hec) {
      // A refusal is reported by its status, for example "upgrade refused: 403".
      if (res.result_int() != 0) {
        co_return Error::New("upgrade refused: " + std::to_string(res.result_int()));
      }
      co_return fromCode(hec);
    }
    // Set after the upgrade, so the one-second limit applies to the closing handshake and not to
    // the opening one. With no idle timeout, a Read can wait on a silent server indefinitely.
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(1),
                                                   websocket::stream_base::none(), false});
    co_return Error{};
  }

  asio::any_io_executor Executor() const override { return executor_; }

  // Takes the data by value so that it lives in the coroutine frame until the write completes. Any
  // type other than binary goes out as text.
  asio::awaitable<Error> Send(net::MessageType type, std::string data) override {
    ws_.binary(type == net::kBinaryMessage);
    auto [ec, n] =
        co_await ws_.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    co_return ec ? fromCode(ec) : Error{};
  }

  asio::awaitable<Result<net::Message>> Read() override {
    // The buffer is reused between reads, so leftovers must go first or they would be prefixed to
    // the next message. This is also why only one Read may run at a time.
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fromCode(ec);
    net::Message m;
    m.type = ws_.got_text() ? net::kTextMessage : net::kBinaryMessage;
    m.data = beast::buffers_to_string(buffer_.data());
    co_return m;
  }

  asio::awaitable<void> Close() override {
    // The outcome is dropped: a timeout or a connection already gone counts as closed.
    co_await ws_.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  }

  void Abort() override {
    boost::system::error_code ignored;
    // Closing the socket makes pending reads and writes finish with an error. The error_code
    // overload keeps a failed close from throwing.
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  static Stream makeStream(asio::any_io_executor ex) {
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      return Stream(ex, clientTLS());
    } else {
      return Stream(ex);
    }
  }

  asio::any_io_executor executor_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
};

}  // namespace

namespace {

template <class Stream>
asio::awaitable<Result<std::shared_ptr<WsPeer>>> connect(asio::any_io_executor ex,
                                                         std::uint16_t port, std::string target,
                                                         std::optional<std::string> origin) {
  auto peer = std::make_shared<Peer<Stream>>(std::move(ex));
  // On failure the only reference to the peer goes away here, and its socket closes with it.
  if (Error err = co_await peer->Open(port, std::move(target), std::move(origin))) co_return err;
  co_return std::shared_ptr<WsPeer>(std::move(peer));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WsPeer>>> WsPeer::Connect(
    asio::any_io_executor ex, std::uint16_t port, std::string target,
    std::optional<std::string> origin) {
  return connect<PlainStream>(std::move(ex), port, std::move(target), std::move(origin));
}

asio::awaitable<Result<std::shared_ptr<WsPeer>>> WsPeer::ConnectTLS(asio::any_io_executor ex,
                                                                    std::uint16_t port,
                                                                    std::string target) {
  return connect<TLSStream>(std::move(ex), port, std::move(target), std::nullopt);
}

}  // namespace quillport::tci::testing
