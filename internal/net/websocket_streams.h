#pragma once

// What the HTTP side sees of the WebSocket layer: it makes a connection and has it accept.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <cstddef>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/net/bounded_socket.h"
#include "internal/net/event_loop.h"
#include "internal/net/limits.h"
#include "internal/net/websocket.h"

namespace quillport::net::detail {

using TlsStream = boost::beast::ssl_stream<BoundedSocket>;

// What an idle WebSocket connection waits with: most TCI commands are well under it.
inline constexpr std::size_t kIdleReadRoom = 512;
// While the peer streams, one system read takes up to this much.
inline constexpr std::size_t kReadAhead = 64 * 1024;

// A WebSocket that has yet to answer its upgrade request.
class AcceptingWebSocket : public WebSocket {
 public:
  // Answers the (already checked) upgrade request with 101.
  virtual boost::asio::awaitable<Error> Accept(
      const boost::beast::http::request<boost::beast::http::string_body>& request) = 0;
  // Closes the socket at once; on the connection's strand only.
  virtual void CloseNow() = 0;
};

// The connection over `stream`. `loop` runs the stream and is kept alive as long as the
// connection; `route` names the connection's path in log lines. Defined in websocket_impl.h;
// made once for each stream type the server serves, in a file of its own (websocket_plain.cpp,
// websocket_tls.cpp), so that a file serving HTTP compiles none of the WebSocket layer.
template <class Stream>
std::shared_ptr<AcceptingWebSocket> MakeWebSocket(Stream&& stream,
                                                  boost::asio::ip::tcp::endpoint remote,
                                                  std::shared_ptr<EventLoop> loop,
                                                  std::string route, const WebSocketLimits& limits);

}  // namespace quillport::net::detail
