#pragma once

// The WebSocket client of the tests and benchmarks, driven by coroutines: a console page, a TCI
// application or a console relay, over plain TCP or TLS. WsClient is its blocking face.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/net/testing/http_client.h"
#include "internal/net/websocket.h"

namespace quillport::net::testing {

struct WsOptions {
  bool tls = false;                   // any server certificate is accepted
  std::optional<std::string> origin;  // the Origin header; none by default
  std::string host = "127.0.0.1";     // the address connected to, also the Host header
  // Messages over 4 KiB go out in several frames, as WebSocket layers do by default; off, each
  // message is one frame.
  bool fragment = true;
  // Nagle's algorithm kept on, as some applications' sockets have it.
  bool nagle = false;
};

// One reader and one writer may be active at a time, both on the executor given to Connect (a
// strand when its io_context runs on several threads).
class WsPeer {
 public:
  // Connects to `options.host` at `port` and upgrades at `target`, within 10 s. A refused
  // upgrade is an error that names the HTTP status; `refusal`, when given, receives the
  // server's answer. No argument has a default: g++ 12 corrupts a default argument of a call in
  // a co_await expression.
  static boost::asio::awaitable<Result<std::shared_ptr<WsPeer>>> Connect(
      boost::asio::any_io_executor ex, std::uint16_t port, std::string target,
      const WsOptions& options, HttpReply* refusal);

  virtual ~WsPeer() = default;

  virtual boost::asio::awaitable<Error> Send(MessageType type, std::string data) = 0;
  // The next data message. Control frames are handled meanwhile: pongs are collected, and a
  // close frame from the server ends the read with an error "close <code>: <reason>".
  virtual boost::asio::awaitable<Result<Message>> Read() = 0;
  virtual boost::asio::awaitable<Error> Ping(std::string data) = 0;
  // The payloads of the pongs read so far.
  virtual std::vector<std::string> Pongs() const = 0;
  // The closing handshake with `code`: the code of the server's close frame, which must come
  // within `timeout`.
  virtual boost::asio::awaitable<Result<std::uint16_t>> Close(
      std::uint16_t code, std::chrono::milliseconds timeout) = 0;
  // Drops the TCP connection without a closing handshake.
  virtual void Abort() = 0;
};

}  // namespace quillport::net::testing
