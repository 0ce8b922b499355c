#pragma once

// Blocking loopback clients for tests and benchmarks: raw TCP, HTTP/1 and WebSocket, each over
// plain TCP or TLS (any server certificate accepted), with time-outs.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/net/websocket.h"

namespace quillport::net::testing {

using namespace std::chrono_literals;

// A certificate for "localhost" and 127.0.0.1 signed by its own key, valid for `days` from now.
struct SelfSigned {
  std::string cert_pem;
  std::string key_pem;
};
SelfSigned MakeSelfSigned(int days = 90);

struct HttpReply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header (names compared without regard to case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// A raw TCP (or TLS) connection to `host` (127.0.0.1 by default).
class RawConn {
 public:
  static Result<std::unique_ptr<RawConn>> Connect(std::uint16_t port, bool tls = false,
                                                  std::chrono::milliseconds timeout = 10s,
                                                  const std::string& host = "127.0.0.1");
  virtual ~RawConn() = default;
  virtual Error Write(std::string_view bytes) = 0;
  // Reads one HTTP/1 response.
  virtual Result<HttpReply> ReadReply(std::chrono::milliseconds timeout = 10s) = 0;
  // Everything the server sends until it closes; an error when it is still open at the time-out.
  virtual Result<std::string> ReadUntilClosed(std::chrono::milliseconds timeout = 10s) = 0;
};

// Sends one request ("GET /x HTTP/1.1\r\n...") on a new connection and reads the response.
Result<HttpReply> Fetch(std::uint16_t port, std::string_view raw_request, bool tls = false);
// A GET for `target` with Host and Connection: close.
Result<HttpReply> Get(std::uint16_t port, std::string_view target, bool tls = false);

struct WsOptions {
  bool tls = false;
  std::optional<std::string> origin;  // the Origin header; none by default
  std::string host = "127.0.0.1";     // the address connected to, also the Host header
};

// A WebSocket client connection.
class WsClient {
 public:
  // Connects and upgrades. A refused upgrade is an error; `refusal`, when given, receives the
  // server's HTTP answer.
  static Result<std::unique_ptr<WsClient>> Connect(std::uint16_t port, std::string target,
                                                   const WsOptions& options = {},
                                                   HttpReply* refusal = nullptr);
  virtual ~WsClient() = default;

  virtual Error Send(std::string_view data, bool binary = false) = 0;
  // The next data message. Control frames are handled meanwhile: pongs are collected, and a
  // close frame from the server ends the read with an error "close <code>: <reason>".
  virtual Result<Message> Read(std::chrono::milliseconds timeout = 10s) = 0;
  virtual Error Ping(std::string_view data) = 0;
  // The payloads of the pongs seen so far.
  virtual std::vector<std::string> Pongs() const = 0;
  // Starts the closing handshake with `code` and waits for the server's close frame; returns
  // its code.
  virtual Result<std::uint16_t> Close(std::uint16_t code,
                                      std::chrono::milliseconds timeout = 10s) = 0;
};

// A port on 127.0.0.1 with nothing listening at the moment of the call.
std::uint16_t FreePort();

// Another program's listener on a TCP port, on every address and without address reuse, for
// as long as it lives: the program under test cannot listen there.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillport::net::testing
