#pragma once

// How the test clients reach a server: the streams they use, TCP to an address and TLS that
// accepts any server certificate.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/net/testing/http_client.h"

namespace quillport::net::testing::detail {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<PlainStream>;

// The client side of TLS for every test client: no certificate is checked.
boost::asio::ssl::context& ClientTls();

// Connects to `host` ("localhost" stands for 127.0.0.1) at `port`; over TLS, also shakes hands,
// naming "localhost".
boost::asio::awaitable<Error> Dial(PlainStream& stream, std::uint16_t port, std::string host);
boost::asio::awaitable<Error> Dial(TlsStream& stream, std::uint16_t port, std::string host);

Error FromCode(const boost::system::error_code& ec);
HttpReply ToReply(const boost::beast::http::response<boost::beast::http::string_body>& response);

}  // namespace quillport::net::testing::detail
