/*
 * Instantiates the WebSocket connection for sockets without TLS.
 */
#include "internal/net/websocket_impl.h"

namespace quillport::net::detail {

// Callers that see only the template's declaration would not link without this.
template std::shared_ptr<AcceptingWebSocket> MakeWebSocket<BoundedSocket>(
    BoundedSocket&& stream, asio::ip::tcp::endpoint remote, std::shared_ptr<EventLoop> loop,
    std::string route, const WebSocketLimits& limits);

}  // namespace quillport::net::detail
