#include "internal/net/session.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "internal/net/bounded_socket.h"
#include "internal/net/http_session.h"
#include "internal/net/websocket_streams.h"

namespace quillport::net::detail {

asio::awaitable<void> ServeTLS(asio::ip::tcp::socket socket, std::string first_bytes,
                               ConnHold& hold, SessionContext& context) {
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec || context.tls == nullptr) co_return;
  TlsStream stream(BoundedSocket(std::move(socket)), *context.tls);
  hold.conn().closer = [&stream] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).close(ignored);
  };
  // The handshake reads the bytes that were examined first, then the rest from the socket.
  auto [handshake_ec, used] =
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::buffer(first_bytes),
                                      asio::as_tuple(asio::use_awaitable));
  if (handshake_ec) co_return;
  first_bytes = std::string();  // not kept for the connection's life
  beast::flat_buffer buffer;
  co_await serveHttp(stream, buffer, remote, hold, context);
}

}  // namespace quillport::net::detail
