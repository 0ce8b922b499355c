#include "internal/net/testing/dial.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillport::net::testing::detail {

namespace asio = boost::asio;

asio::ssl::context& ClientTls() {
  static asio::ssl::context context = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_verify_mode(asio::ssl::verify_none);
    return c;
  }();
  return context;
}

asio::awaitable<Error> Dial(PlainStream& stream, std::uint16_t port, std::string host) {
  const asio::ip::tcp::endpoint endpoint(
      asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host), port);
  auto [ec] = co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  co_return ec ? FromCode(ec) : Error{};
}

asio::awaitable<Error> Dial(TlsStream& stream, std::uint16_t port, std::string host) {
  if (Error err = co_await Dial(stream.next_layer(), port, std::move(host))) co_return err;
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                              asio::as_tuple(asio::use_awaitable));
  co_return ec ? FromCode(ec) : Error{};
}

Error FromCode(const boost::system::error_code& ec) { return Error::New(ec.message()); }

HttpReply ToReply(const boost::beast::http::response<boost::beast::http::string_body>& response) {
  HttpReply reply;
  reply.status = response.result_int();
  for (const auto& field : response) {
    reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  reply.body = response.body();
  return reply;
}

}  // namespace quillport::net::testing::detail
