#pragma once

// The blocking face of WsPeer, for tests that make one call at a time: each call runs on the
// client's own io thread and waits for it. A call that times out drops the connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/net/testing/http_client.h"
#include "internal/net/testing/ws_peer.h"
#include "internal/net/websocket.h"

namespace quillport::net::testing {

class WsClient {
 public:
  // Connects and upgrades as WsPeer::Connect does. The io thread starts here, so the
  // connection belongs to the network namespace of the calling thread.
  static Result<std::unique_ptr<WsClient>> Connect(std::uint16_t port, std::string target,
                                                   const WsOptions& options = {},
                                                   HttpReply* refusal = nullptr);
  // Drops the connection without a closing handshake.
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  Error Send(std::string_view data, bool binary = false);
  // The next data message, as WsPeer::Read; a "timeout" error when none comes in time.
  Result<Message> Read(std::chrono::milliseconds timeout = 10s);
  Error Ping(std::string_view data);
  std::vector<std::string> Pongs() const;
  // The closing handshake with `code`; the server's close code.
  Result<std::uint16_t> Close(std::uint16_t code, std::chrono::milliseconds timeout = 10s);

 private:
  struct Loop;
  WsClient();

  std::unique_ptr<Loop> loop_;
  std::shared_ptr<WsPeer> peer_;
};

}  // namespace quillport::net::testing
