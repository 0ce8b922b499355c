#pragma once

// A WebSocket client for tests and benchmarks, driven by coroutines on the caller's
// io_context: a TCI application, a console relay or a control connection on loopback.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/net/websocket.h"

namespace quillport::tci::testing {

// One reader and one writer may be active at a time, both on Executor(): the executor given
// to Connect, a strand when the io_context runs on several threads.
class WsPeer {
 public:
  // Connects to 127.0.0.1:`port` and upgrades at `target`, with an Origin header when given;
  // to be awaited on `ex`. A refused upgrade is an error that names the HTTP status.
  static boost::asio::awaitable<Result<std::shared_ptr<WsPeer>>> Connect(
      boost::asio::any_io_executor ex, std::uint16_t port, std::string target,
      std::optional<std::string> origin = std::nullopt);
  // The same over TLS, trusting any certificate.
  static boost::asio::awaitable<Result<std::shared_ptr<WsPeer>>> ConnectTLS(
      boost::asio::any_io_executor ex, std::uint16_t port, std::string target);

  virtual ~WsPeer() = default;
  virtual boost::asio::any_io_executor Executor() const = 0;

  virtual boost::asio::awaitable<Error> Send(net::MessageType type, std::string data) = 0;
  // The next data message, or an error once the connection has ended.
  virtual boost::asio::awaitable<Result<net::Message>> Read() = 0;
  // The closing handshake; waits for the server's answer for a second at most.
  virtual boost::asio::awaitable<void> Close() = 0;
  // Drops the TCP connection without a closing handshake.
  virtual void Abort() = 0;
};

}  // namespace quillport::tci::testing
