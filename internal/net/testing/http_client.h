#pragma once

// Blocking loopback clients for tests and benchmarks: raw TCP and HTTP/1, over plain TCP or TLS
// (any server certificate accepted), with time-outs.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace quillport::net::testing {

using namespace std::chrono_literals;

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

}  // namespace quillport::net::testing
