#pragma once

// The serving of one accepted connection once its first bytes have been examined.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>

#include "internal/net/conn_set.h"
#include "internal/net/event_loop.h"
#include "internal/net/limits.h"
#include "internal/net/request.h"

namespace boost::asio::ssl {
class context;
}

namespace quillport::net::detail {

using Handler = std::function<boost::asio::awaitable<void>(Request&)>;

// What every connection of one server shares. Outlives every connection.
struct SessionContext {
  Handler handler;
  ConnSet conns;
  std::shared_ptr<EventLoop> loop;           // for WebSockets, which may outlive the server
  boost::asio::ssl::context* tls = nullptr;  // null: TLS connections are closed
  ConnectionTimeouts timeouts;
};

// Serves HTTP/1 requests (keep-alive) on `socket`, whose first bytes were already read into
// `first_bytes`, until the peer leaves, the connection is upgraded or the server shuts down.
// An upgraded connection whose handler hands the rest over takes `hold` with it.
boost::asio::awaitable<void> ServePlain(boost::asio::ip::tcp::socket socket,
                                        std::string first_bytes, ConnHold& hold,
                                        SessionContext& context);
// The same after a TLS handshake.
boost::asio::awaitable<void> ServeTLS(boost::asio::ip::tcp::socket socket, std::string first_bytes,
                                      ConnHold& hold, SessionContext& context);

}  // namespace quillport::net::detail
