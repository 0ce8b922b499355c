#include "internal/net/testing/client.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <functional>
#include <type_traits>

namespace quillport::net::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using TlsStream = beast::ssl_stream<tcp::socket>;

template <class Stream>
constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

bool equalFold(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()),
                        beast::string_view(b.data(), b.size()));
}

// Runs `op` on `ioc` for at most `timeout`. At the time-out `cancel` closes the connection,
// the operation is left to fail, and the result is a "timeout" error.
template <class T>
Result<T> runFor(asio::io_context& ioc, asio::awaitable<Result<T>> op,
                 std::chrono::milliseconds timeout, const std::function<void()>& cancel) {
  std::optional<Result<T>> out;
  auto wrapper = [](asio::io_context& ioc, asio::awaitable<Result<T>> op,
                    std::optional<Result<T>>& out) -> asio::awaitable<void> {
    out.emplace(co_await std::move(op));
    ioc.stop();
  };
  asio::co_spawn(ioc, wrapper(ioc, std::move(op), out), asio::detached);
  ioc.restart();
  ioc.run_for(timeout);
  if (!out) {
    cancel();
    ioc.restart();
    ioc.run();
    return Error::New("timeout");
  }
  return std::move(*out);
}

Error codeError(const boost::system::error_code& ec) { return Error::New(ec.message()); }

HttpReply toReply(const http::response<http::string_body>& res) {
  HttpReply reply;
  reply.status = res.result_int();
  for (const auto& field : res) {
    reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  reply.body = res.body();
  return reply;
}

asio::ssl::context clientContext() {
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_verify_mode(asio::ssl::verify_none);
  return context;
}

// Connects the lowest layer and, for TLS, shakes hands.
template <class Stream>
asio::awaitable<Result<bool>> open(Stream& stream, std::uint16_t port, const std::string& host) {
  const tcp::endpoint endpoint(asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host),
                               port);
  auto [ec] = co_await beast::get_lowest_layer(stream).async_connect(
      endpoint, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return codeError(ec);
  if constexpr (kTls<Stream>) {
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    auto [hs] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                asio::as_tuple(asio::use_awaitable));
    if (hs) co_return codeError(hs);
  }
  co_return true;
}

template <class Stream>
class RawConnImpl final : public RawConn {
 public:
  RawConnImpl() : context_(clientContext()), stream_(makeStream()) {}

  Result<bool> open(std::uint16_t port, std::chrono::milliseconds timeout,
                    const std::string& host) {
    return runFor(ioc_, testing::open(stream_, port, host), timeout, closer());
  }

  Error Write(std::string_view bytes) override {
    auto op = [](Stream& s, std::string data) -> asio::awaitable<Result<bool>> {
      auto [ec, n] =
          co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return codeError(ec);
      co_return true;
    };
    auto r = runFor(ioc_, op(stream_, std::string(bytes)), 10s, closer());
    return r.ok() ? Error{} : r.error();
  }

  Result<HttpReply> ReadReply(std::chrono::milliseconds timeout) override {
    auto op = [](Stream& s, beast::flat_buffer& buf) -> asio::awaitable<Result<HttpReply>> {
      http::response<http::string_body> res;
      auto [ec, n] = co_await http::async_read(s, buf, res, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return codeError(ec);
      co_return toReply(res);
    };
    return runFor(ioc_, op(stream_, buffer_), timeout, closer());
  }

  Result<std::string> ReadUntilClosed(std::chrono::milliseconds timeout) override {
    auto op = [](Stream& s, beast::flat_buffer& buf) -> asio::awaitable<Result<std::string>> {
      std::string data = beast::buffers_to_string(buf.data());
      buf.clear();
      char chunk[4096];
      for (;;) {
        auto [ec, n] =
            co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        data.append(chunk, n);
        if (ec) co_return data;  // end of stream, reset or truncation: closed
      }
    };
    return runFor(ioc_, op(stream_, buffer_), timeout, closer());
  }

 private:
  Stream makeStream() {
    if constexpr (kTls<Stream>) {
      return Stream(tcp::socket(ioc_), context_);
    } else {
      return Stream(ioc_);
    }
  }
  std::function<void()> closer() {
    return [this] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(stream_).close(ignored);
    };
  }

  asio::io_context ioc_;
  asio::ssl::context context_;
  Stream stream_;
  beast::flat_buffer buffer_;
};

template <class Stream>
class WsClientImpl final : public WsClient {
 public:
  WsClientImpl() : context_(clientContext()), ws_(makeStream()) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
    });
    ws_.read_message_max(0);
  }

  Result<bool> connect(std::uint16_t port, const std::string& target, const WsOptions& options,
                       HttpReply* refusal) {
    auto op = [](WsClientImpl& self, std::uint16_t port, std::string target, WsOptions options,
                 HttpReply* refusal) -> asio::awaitable<Result<bool>> {
      auto opened = co_await testing::open(self.ws_.next_layer(), port, options.host);
      if (!opened.ok()) co_return opened.error();
      self.ws_.set_option(websocket::stream_base::decorator(
          [origin = options.origin](websocket::request_type& req) {
            if (origin) req.set(http::field::origin, *origin);
          }));
      websocket::response_type res;
      const std::string host = fmt::format("{}:{}", options.host, port);
      auto [ec] =
          co_await self.ws_.async_handshake(res, host, target, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (refusal) *refusal = toReply(res);
        co_return Error::New(
            fmt::format("upgrade refused with {}: {}", res.result_int(), ec.message()));
      }
      co_return true;
    };
    return runFor(ioc_, op(*this, port, target, options, refusal), 10s, closer());
  }

  Error Send(std::string_view data, bool binary) override {
    auto op = [](websocket::stream<Stream>& ws, std::string data,
                 bool binary) -> asio::awaitable<Result<bool>> {
      ws.binary(binary);
      auto [ec, n] =
          co_await ws.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return codeError(ec);
      co_return true;
    };
    auto r = runFor(ioc_, op(ws_, std::string(data), binary), 10s, closer());
    return r.ok() ? Error{} : r.error();
  }

  Result<Message> Read(std::chrono::milliseconds timeout) override {
    auto op = [](websocket::stream<Stream>& ws,
                 beast::flat_buffer& buf) -> asio::awaitable<Result<Message>> {
      buf.clear();
      auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec == websocket::error::closed) {
        co_return Error::New(
            fmt::format("close {}: {}", ws.reason().code,
                        std::string_view(ws.reason().reason.data(), ws.reason().reason.size())));
      }
      if (ec) co_return codeError(ec);
      co_return Message{ws.got_text() ? kTextMessage : kBinaryMessage,
                        beast::buffers_to_string(buf.data())};
    };
    return runFor(ioc_, op(ws_, buffer_), timeout, closer());
  }

  Error Ping(std::string_view data) override {
    auto op = [](websocket::stream<Stream>& ws, std::string data) -> asio::awaitable<Result<bool>> {
      websocket::ping_data payload(data.data(), data.size());
      auto [ec] = co_await ws.async_ping(payload, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return codeError(ec);
      co_return true;
    };
    auto r = runFor(ioc_, op(ws_, std::string(data)), 10s, closer());
    return r.ok() ? Error{} : r.error();
  }

  std::vector<std::string> Pongs() const override { return pongs_; }

  Result<std::uint16_t> Close(std::uint16_t code, std::chrono::milliseconds timeout) override {
    auto op = [](websocket::stream<Stream>& ws,
                 std::uint16_t code) -> asio::awaitable<Result<std::uint16_t>> {
      auto [ec] =
          co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code)),
                                  asio::as_tuple(asio::use_awaitable));
      if (ec && ec != asio::error::eof && ec != asio::ssl::error::stream_truncated) {
        co_return codeError(ec);
      }
      co_return static_cast<std::uint16_t>(ws.reason().code);
    };
    return runFor(ioc_, op(ws_, code), timeout, closer());
  }

 private:
  Stream makeStream() {
    if constexpr (kTls<Stream>) {
      return Stream(tcp::socket(ioc_), context_);
    } else {
      return Stream(ioc_);
    }
  }
  std::function<void()> closer() {
    return [this] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws_).close(ignored);
    };
  }

  asio::io_context ioc_;
  asio::ssl::context context_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  std::vector<std::string> pongs_;
};

}  // namespace

std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return v;
  }
  return {};
}

bool HttpReply::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return true;
  }
  return false;
}

Result<std::unique_ptr<RawConn>> RawConn::Connect(std::uint16_t port, bool tls,
                                                  std::chrono::milliseconds timeout,
                                                  const std::string& host) {
  if (tls) {
    auto conn = std::make_unique<RawConnImpl<TlsStream>>();
    if (auto r = conn->open(port, timeout, host); !r.ok()) return r.error();
    return std::unique_ptr<RawConn>(std::move(conn));
  }
  auto conn = std::make_unique<RawConnImpl<tcp::socket>>();
  if (auto r = conn->open(port, timeout, host); !r.ok()) return r.error();
  return std::unique_ptr<RawConn>(std::move(conn));
}

Result<HttpReply> Fetch(std::uint16_t port, std::string_view raw_request, bool tls) {
  auto conn = RawConn::Connect(port, tls);
  if (!conn.ok()) return conn.error();
  if (Error err = conn.value()->Write(raw_request)) return err;
  return conn.value()->ReadReply();
}

Result<HttpReply> Get(std::uint16_t port, std::string_view target, bool tls) {
  return Fetch(
      port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", target),
      tls);
}

Result<std::unique_ptr<WsClient>> WsClient::Connect(std::uint16_t port, std::string target,
                                                    const WsOptions& options, HttpReply* refusal) {
  if (options.tls) {
    auto client = std::make_unique<WsClientImpl<TlsStream>>();
    if (auto r = client->connect(port, target, options, refusal); !r.ok()) return r.error();
    return std::unique_ptr<WsClient>(std::move(client));
  }
  auto client = std::make_unique<WsClientImpl<tcp::socket>>();
  if (auto r = client->connect(port, target, options, refusal); !r.ok()) return r.error();
  return std::unique_ptr<WsClient>(std::move(client));
}

std::uint16_t FreePort() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  acceptor.open(tcp::v6());
  acceptor.set_option(asio::ip::v6_only(false));
  acceptor.bind(tcp::endpoint(tcp::v6(), 0));
  return acceptor.local_endpoint().port();
}

struct PortHolder::State {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
};

PortHolder::PortHolder(std::uint16_t port) : state_(std::make_unique<State>()) {
  state_->acceptor.open(tcp::v6());
  state_->acceptor.set_option(asio::ip::v6_only(false));
  state_->acceptor.bind(tcp::endpoint(tcp::v6(), port));
  state_->acceptor.listen();
}

PortHolder::~PortHolder() = default;

}  // namespace quillport::net::testing
