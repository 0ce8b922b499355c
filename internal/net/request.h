#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/net/limits.h"
#include "internal/net/websocket.h"

namespace quillport::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Who may open a WebSocket: a request without an Origin header (a native application), or one
// whose origin is listed. With `no_origin_loopback_only`, a request without an Origin header
// must also come from a loopback address. With `loopback_only`, every request must: any
// program can send a listed Origin, so only the address keeps other computers out.
struct OriginRule {
  std::vector<std::string> allowed_origins;
  bool no_origin_loopback_only = false;
  bool loopback_only = false;
};

// One HTTP/1 request handed to a route handler, over TLS or plain TCP alike. A handler answers
// it once, with Respond or RespondError, or takes the connection over with Upgrade. Used only
// on the coroutine that received it.
class Request {
 public:
  virtual ~Request() = default;

  virtual std::string_view Method() const = 0;
  // The request target as sent ("/client/abc?x=1").
  virtual std::string_view Target() const = 0;
  // The target's path, without the query (and without scheme and host for an absolute target).
  std::string_view Path() const;
  // The target's query, without the "?".
  std::string_view Query() const;
  // The header's values joined by ", " (names match without regard to case); nullopt when the
  // request does not carry it.
  virtual std::optional<std::string> Header(std::string_view name) const = 0;
  virtual const boost::asio::ip::tcp::endpoint& RemoteEndpoint() const = 0;

  // Writes a whole answer; Content-Type is "text/plain; charset=utf-8" unless `headers` sets it.
  virtual boost::asio::awaitable<Error> Respond(unsigned status, std::string body,
                                                Headers headers = {}) = 0;
  // An error answer: `text` and a line feed, plain text, with X-Content-Type-Options: nosniff.
  boost::asio::awaitable<Error> RespondError(unsigned status, std::string_view text,
                                             Headers headers = {});

  // Takes the connection over as a WebSocket. A refused or invalid upgrade is answered here
  // (403 for a refused origin or address, 400 or 405 for an invalid upgrade, the status text as
  // body and Sec-Websocket-Version: 13) and its reason, naming the peer, returned as the error.
  // `limits` bound what the peer may send and leave unread. Once upgraded, the request lets its
  // headers go (an open connection does not keep them): Header finds none; Method and Target
  // stay.
  virtual boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> Upgrade(
      const OriginRule& rule, const WebSocketLimits& limits) = 0;

  // After an upgrade: `rest` serves the WebSocket once the handler has returned, as a coroutine
  // of its own, so that an open connection keeps only what `rest` holds (not the request, the
  // handler's frames or the HTTP layer's). An exception that ends it is logged like the
  // handler's. Called without an upgrade, it throws std::logic_error.
  virtual void HandOver(boost::asio::awaitable<void> rest) = 0;
};

}  // namespace quillport::net
