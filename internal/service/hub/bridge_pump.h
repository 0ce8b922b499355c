#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/service/hub/hub.h"

namespace quillport::hub {

// A bridge's side of one pairing, shared by the TCI endpoint and the Kenwood bridge. Each
// message the local client sends is held by the hub until the relay comes; from then on, what
// the relay side held for the client is flushed once, and every message is written directly.
class BridgePump {
 public:
  enum class Outcome {
    kHeld,         // no relay yet: the hub holds it
    kOverCap,      // no relay yet, and the hub holds too much already (which cap, in the
                   // error): end the client
    kWritten,      // written to the relay
    kFlushFailed,  // the held relay messages could not reach the client (logged here)
    kWriteFailed,  // the write to the relay failed, with its error
  };

  BridgePump(Hub& hub, std::string id) : hub_(hub), id_(std::move(id)) {}

  // `more`: the client has sent further messages already at hand, which the next calls pass.
  boost::asio::awaitable<std::pair<Outcome, Error>> Pass(MessageType type, std::string data,
                                                         bool more = false);
  // Whether the relay has come: once it has, for good.
  bool Paired() const { return written_directly_ || hub_.GetRelayConn(id_) != nullptr; }

 private:
  Hub& hub_;
  const std::string id_;
  bool written_directly_ = false;
};

}  // namespace quillport::hub
