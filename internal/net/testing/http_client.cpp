#include "internal/net/testing/http_client.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>

#include <functional>
#include <optional>
#include <type_traits>

#include "internal/net/testing/dial.h"

namespace quillport::net::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using detail::FromCode;
using detail::PlainStream;
using detail::TlsStream;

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

template <class Stream>
class RawConnImpl final : public RawConn {
 public:
  RawConnImpl() : stream_(makeStream()) {}

  Result<bool> open(std::uint16_t port, std::chrono::milliseconds timeout,
                    const std::string& host) {
    auto op = [](Stream& s, std::uint16_t port, std::string host) -> asio::awaitable<Result<bool>> {
      if (Error err = co_await detail::Dial(s, port, std::move(host))) co_return err;
      co_return true;
    };
    return runFor(ioc_, op(stream_, port, host), timeout, closer());
  }

  Error Write(std::string_view bytes) override {
    auto op = [](Stream& s, std::string data) -> asio::awaitable<Result<bool>> {
      auto [ec, n] =
          co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return FromCode(ec);
      co_return true;
    };
    auto r = runFor(ioc_, op(stream_, std::string(bytes)), 10s, closer());
    return r.ok() ? Error{} : r.error();
  }

  Result<HttpReply> ReadReply(std::chrono::milliseconds timeout) override {
    auto op = [](Stream& s, beast::flat_buffer& buf) -> asio::awaitable<Result<HttpReply>> {
      http::response<http::string_body> res;
      auto [ec, n] = co_await http::async_read(s, buf, res, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return FromCode(ec);
      co_return detail::ToReply(res);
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
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      return Stream(ioc_, detail::ClientTls());
    } else {
      return Stream(ioc_);
    }
  }
  std::function<void()> closer() {
    return [this] { beast::get_lowest_layer(stream_).close(); };
  }

  asio::io_context ioc_;
  Stream stream_;
  beast::flat_buffer buffer_;
};

bool equalFold(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()),
                        beast::string_view(b.data(), b.size()));
}

template <class Stream>
Result<std::unique_ptr<RawConn>> connect(std::uint16_t port, std::chrono::milliseconds timeout,
                                         const std::string& host) {
  auto conn = std::make_unique<RawConnImpl<Stream>>();
  if (auto r = conn->open(port, timeout, host); !r.ok()) return r.error();
  return std::unique_ptr<RawConn>(std::move(conn));
}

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
  return tls ? connect<TlsStream>(port, timeout, host) : connect<PlainStream>(port, timeout, host);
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

}  // namespace quillport::net::testing
