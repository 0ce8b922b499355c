#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/net/limits.h"
#include "internal/net/request.h"

namespace quillport::net {

// An HTTP/1 and WebSocket server that speaks TLS and plain on one TCP port, served by one
// thread. One thread puts every pair of connections that pass messages to each other (a TCI
// client over ws and its console relay over wss, say) on the same thread, so a relayed message
// never waits for another thread to wake. Each accepted connection is examined on its own
// coroutine: a TLS handshake record goes to the
// TLS side, an HTTP method name to the plain side, anything else is closed at once. Both sides
// hand every request to one handler. A connection must send its first bytes (and finish its
// TLS handshake) and then each request's headers in time; an open WebSocket has no time-out.
//
// One object serves one listening period: Listen, UseCertificate, Run, then Shutdown.
class Server {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(Request&)>;
  // Told why the accept loop ended (also when Shutdown closed the listener).
  using AcceptErrorFn = std::function<void(const Error&)>;

  Server(Handler handler, AcceptErrorFn on_accept_error, const ConnectionTimeouts& timeouts = {});
  ~Server();  // Shutdown with no grace period
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on every local address, IPv6 and IPv4 alike; port 0 picks a free port.
  Error Listen(std::uint16_t port);
  // The TLS side's certificate chain (leaf first) and key. Without one, TLS connections are
  // closed after their first bytes.
  Error UseCertificate(const std::string& chain_pem, const std::string& key_pem);
  // Starts accepting, and the thread.
  void Run();
  // The port listened on, 0 before Listen.
  std::uint16_t Port() const { return port_; }

  // Stops accepting and closes idle connections, waits up to `grace` for requests in progress,
  // then closes every connection left (upgraded ones included) and joins the threads. Must not
  // be called from a handler.
  void Shutdown(std::chrono::steady_clock::duration grace);

  struct State;  // internal

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace quillport::net
