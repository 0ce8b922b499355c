#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/net/limits.h"
#include "internal/net/request.h"

namespace quillport::net {

// An HTTP/1 and WebSocket server that speaks TLS and plain on one TCP port. Each serving thread
// runs its own event loop; each accepted connection is given to one of them and examined on its
// own coroutine there: a TLS handshake record goes to the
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
  // Chooses where a plain connection is served from the target of its first request line: the
  // executor of a connection this server already serves, to share its thread, or an empty one
  // to stay where it was accepted. Only a matter of speed: two connections that pass messages to
  // each other on one thread never wait for each other's thread.
  using PlacementFn = std::function<boost::asio::any_io_executor(std::string_view target)>;

  Server(Handler handler, AcceptErrorFn on_accept_error, const ConnectionTimeouts& timeouts = {});
  ~Server();  // Shutdown with no grace period
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on every local address, IPv6 and IPv4 alike; port 0 picks a free port.
  Error Listen(std::uint16_t port);
  // The TLS side's certificate chain (leaf first) and key. Without one, TLS connections are
  // closed after their first bytes.
  Error UseCertificate(const std::string& chain_pem, const std::string& key_pem);
  // Set before Run.
  void SetPlacement(PlacementFn placement);
  // Starts accepting, with `threads` threads sharing the connections.
  void Run(unsigned threads);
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

// The default number of serving threads.
unsigned DefaultThreads();

}  // namespace quillport::net
