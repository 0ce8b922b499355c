#pragma once

// HTTP/1 serving over one stream type. Included only by the files that instantiate it.

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "internal/net/endpoint.h"
#include "internal/net/errors.h"
#include "internal/net/session.h"
#include "internal/net/upgrade.h"
#include "internal/net/websocket_streams.h"

namespace quillport::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

inline std::string_view toStd(beast::string_view s) { return {s.data(), s.size()}; }
inline beast::string_view toBeast(std::string_view s) { return {s.data(), s.size()}; }

// Strips the blanks that may surround a header value.
std::string trimmed(std::string_view s);

template <class Stream>
class RequestImpl final : public Request {
 public:
  // `parser` holds the request and `buffer` what was read with it; both are let go once the
  // connection is upgraded.
  RequestImpl(Stream& stream, http::request_parser<http::string_body>& parser,
              beast::flat_buffer& buffer, const asio::ip::tcp::endpoint& remote, Conn& conn,
              SessionContext& context)
      : stream_(stream),
        parser_(parser),
        buffer_(buffer),
        remote_(remote),
        conn_(conn),
        context_(context) {}

  std::string_view Method() const override {
    return upgraded_ ? kept_method_ : toStd(request().method_string());
  }
  std::string_view Target() const override {
    return upgraded_ ? kept_target_ : toStd(request().target());
  }
  const asio::ip::tcp::endpoint& RemoteEndpoint() const override { return remote_; }

  std::optional<std::string> Header(std::string_view name) const override {
    auto [first, last] = request().equal_range(toBeast(name));
    if (first == last) return std::nullopt;
    std::string joined;
    for (auto it = first; it != last; ++it) {
      if (it != first) joined += ", ";
      joined += toStd(it->value());
    }
    return joined;
  }

  asio::awaitable<Error> Respond(unsigned status, std::string body, Headers headers) override {
    if (answered()) co_return Error::New("http: the request was already answered");
    responded_ = true;
    http::response<http::string_body> response{http::int_to_status(status), request().version()};
    bool has_type = false;
    for (auto& [name, value] : headers) {
      if (beast::iequals(toBeast(name), "Content-Type")) has_type = true;
      response.insert(toBeast(name), toBeast(value));
    }
    if (!has_type) response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.content_length(body.size());
    if (request().method() != http::verb::head) response.body() = std::move(body);
    response.keep_alive(request().keep_alive());
    keep_alive_ = response.keep_alive();
    auto [ec, n] =
        co_await http::async_write(stream_, response, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      failed_ = true;
      co_return writeError(ec);
    }
    co_return Error{};
  }

  asio::awaitable<Result<std::shared_ptr<WebSocket>>> Upgrade(
      const OriginRule& rule, const WebSocketLimits& limits) override {
    if (answered()) co_return Error::New("http: the request was already answered");
    if (auto refusal = CheckUpgrade(*this, rule)) {
      const std::string status_text(
          toStd(http::obsolete_reason(http::int_to_status(refusal->status))));
      Headers headers;
      headers.emplace_back("Sec-Websocket-Version", "13");
      co_await RespondError(refusal->status, status_text, std::move(headers));
      co_return Error::New(fmt::format("{} (peer {})", refusal->reason, EndpointText(remote_)));
    }
    // The checks above are the whole admission: the WebSocket layer gets the bare handshake.
    http::request<http::string_body> handshake{http::verb::get, request().target(), 11};
    // Required by the layer, unused by it.
    handshake.set(http::field::host, "-");
    handshake.set(http::field::connection, "Upgrade");
    handshake.set(http::field::upgrade, "websocket");
    handshake.set(http::field::sec_websocket_version, "13");
    handshake.set(http::field::sec_websocket_key, trimmed(*Header("Sec-WebSocket-Key")));

    auto ws = MakeWebSocket<Stream>(std::move(stream_), remote_, context_.loop, std::string(Path()),
                                    limits);
    letRequestGo();
    upgraded_ = true;
    context_.conns.SetHijacked(conn_);
    conn_.EndDeadlines();
    conn_.closer = [weak = std::weak_ptr(ws)] {
      if (auto ws = weak.lock()) ws->CloseNow();
    };
    if (Error err = co_await ws->Accept(handshake)) co_return err;
    co_return std::shared_ptr<WebSocket>(std::move(ws));
  }

  void HandOver(asio::awaitable<void> rest) override {
    if (!upgraded_ || rest_) throw std::logic_error("http: nothing to hand over to");
    rest_.emplace(std::move(rest));
  }
  std::optional<asio::awaitable<void>> TakeRest() { return std::exchange(rest_, std::nullopt); }

  bool answered() const { return responded_ || upgraded_; }
  bool upgraded() const { return upgraded_; }
  bool reusable() const { return keep_alive_ && !failed_; }

 private:
  const http::request<http::string_body>& request() const { return parser_.get(); }

  // An open WebSocket does not keep its upgrade request: only its method and target stay, for
  // log lines. Whatever followed the request is not WebSocket data (a client sends none before
  // the answer), so the buffer goes too.
  void letRequestGo() {
    kept_method_ = Method();
    kept_target_ = Target();
    parser_.get() = {};
    buffer_ = beast::flat_buffer();
  }

  Stream& stream_;
  http::request_parser<http::string_body>& parser_;
  beast::flat_buffer& buffer_;
  std::string kept_method_;
  std::string kept_target_;
  asio::ip::tcp::endpoint remote_;
  Conn& conn_;
  SessionContext& context_;
  bool responded_ = false;
  bool upgraded_ = false;
  bool keep_alive_ = false;
  bool failed_ = false;
  std::optional<asio::awaitable<void>> rest_;
};

// The answer to a request that cannot be parsed; the connection is closed after it.
std::string_view badRequestAnswer(const boost::system::error_code& ec);

// Runs the rest of an upgraded connection's handler (`what`: its method and path, for the log)
// as a coroutine of its own, which holds the connection's place in its set until it ends.
void handOver(asio::awaitable<void> rest, ConnHold hold, std::string what);

template <class Stream>
asio::awaitable<void> serveHttp(Stream& stream, beast::flat_buffer& buffer,
                                const asio::ip::tcp::endpoint& remote, ConnHold& hold,
                                SessionContext& context) {
  Conn& conn = hold.conn();
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    conn.Arm(context.timeouts.request);
    auto [ec, n] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    conn.Disarm();
    if (ec) {
      if (std::string_view answer = badRequestAnswer(ec); !answer.empty()) {
        co_await asio::async_write(stream, asio::buffer(answer),
                                   asio::as_tuple(asio::use_awaitable));
      }
      break;
    }
    if (!context.conns.SetBusy(conn)) break;

    RequestImpl<Stream> request(stream, parser, buffer, remote, conn, context);
    bool threw = false;
    try {
      co_await context.handler(request);
    } catch (const std::exception& e) {
      log::Printf("Serving {} {} failed: {}", request.Method(), request.Path(), e.what());
      threw = true;
    }
    if (request.upgraded()) {
      // The WebSocket owns the stream: it has ended, or the handler handed its rest over.
      if (auto rest = request.TakeRest()) {
        handOver(std::move(*rest), std::move(hold),
                 fmt::format("{} {}", request.Method(), request.Path()));
      }
      co_return;
    }
    if (threw) break;
    if (!request.answered()) co_await request.Respond(200, {}, {});
    if (!request.reusable() || !context.conns.SetIdle(conn)) break;
  }
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(stream).close(ignored);
}

}  // namespace quillport::net::detail
