#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "internal/net/websocket_impl.h"

namespace quillport::net::detail {

// Found by argument-dependent lookup from the WebSocket layer: TLS's closing exchange is bounded
// like the TCP one.
template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, Handler&& handler) {
  boost::beast::async_teardown(
      role, stream,
      WithCloseDeadline(beast::get_lowest_layer(stream), std::forward<Handler>(handler)));
}

// Found the same way: records received and not yet taken, decrypted or not.
bool HasUnreadInput(TlsStream& stream) {
  SSL* ssl = stream.native_handle();
  return SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
}

template std::shared_ptr<AcceptingWebSocket> MakeWebSocket<TlsStream>(
    TlsStream&& stream, asio::ip::tcp::endpoint remote, std::shared_ptr<EventLoop> loop,
    std::string route, const WebSocketLimits& limits);

}  // namespace quillport::net::detail
