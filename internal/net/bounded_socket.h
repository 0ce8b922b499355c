#pragma once

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <memory>
#include <utility>

#include "internal/net/limits.h"

namespace quillport::net::detail {

// A TCP socket whose WebSocket teardown ends within kCloseTimeout. After a close frame (sent
// or received) or a protocol error, the WebSocket layer waits for the peer to end TCP; a peer
// that never does would otherwise hold the connection and its clean-up for ever.
class BoundedSocket : public boost::asio::ip::tcp::socket {
 public:
  explicit BoundedSocket(boost::asio::ip::tcp::socket&& socket)
      : boost::asio::ip::tcp::socket(std::move(socket)) {}
};

// Wraps a teardown's completion so that `socket` is closed if the teardown has not completed
// by the deadline. A teardown cut short that way counts as finished, so the read that started
// it still reports why the connection closed. Everything runs on the socket's executor (the
// connection's strand).
template <class Handler>
auto WithCloseDeadline(boost::asio::ip::tcp::socket& socket, Handler&& handler) {
  struct State {
    boost::asio::steady_timer timer;
    bool done = false;
    bool expired = false;
  };
  auto state = std::make_shared<State>(
      State{boost::asio::steady_timer(socket.get_executor(), kCloseTimeout)});
  state->timer.async_wait([state, &socket](const boost::system::error_code&) {
    if (state->done) return;
    state->expired = true;
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  auto executor = boost::asio::get_associated_executor(handler, socket.get_executor());
  return boost::asio::bind_executor(executor, [state, handler = std::forward<Handler>(handler)](
                                                  const boost::system::error_code& ec) mutable {
    state->done = true;
    state->timer.cancel();
    std::move(handler)(state->expired ? boost::system::error_code() : ec);
  });
}

// Found by argument-dependent lookup from the WebSocket layer.
template <class Handler>
void async_teardown(boost::beast::role_type role, BoundedSocket& socket, Handler&& handler) {
  boost::asio::ip::tcp::socket& tcp = socket;
  boost::beast::websocket::async_teardown(role, tcp,
                                          WithCloseDeadline(tcp, std::forward<Handler>(handler)));
}

}  // namespace quillport::net::detail
