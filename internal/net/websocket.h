#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/net/message_conn.h"

namespace quillport::net {

// One WebSocket data message: type 1 (text) or 2 (binary) and its bytes.
struct Message {
  MessageType type{};
  std::string data;
};

// A server-side WebSocket connection over TLS or plain TCP. It answers pings with pongs of the
// same data and a peer's close frame with a close frame of the same status code (within one
// second), sends no pings of its own, has no read deadline, no compression and no subprotocol.
// The limits it was upgraded with bound the size of a message and of its unwritten queue.
//
// ReadMessage is for the connection's one reader, the coroutine that upgraded it. Writes from
// any thread go through one write queue on the connection's strand (the hub's write lock).
class WebSocket : public WebSocketConn, public std::enable_shared_from_this<WebSocket> {
 public:
  // Waits for the next text or binary message; an error once the connection has ended.
  virtual boost::asio::awaitable<Result<Message>> ReadMessage() = 0;
  // Whether the next ReadMessage returns a message at once, all of it being here already: the
  // reader then has more at hand to pass on. For the connection's one reader.
  virtual bool MessageReady() = 0;

  // Queues a close frame with `code` and `reason` behind earlier writes and waits until the
  // closing handshake is over (one second at most). The connection is closed afterwards.
  virtual boost::asio::awaitable<Error> WriteClose(std::uint16_t code, std::string reason) = 0;

  virtual const boost::asio::ip::tcp::endpoint& RemoteEndpoint() const = 0;
};

}  // namespace quillport::net
