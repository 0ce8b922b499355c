/*
 * Routes each client message by the state of the pairing: into the hub's buffer while there is no
 * relay connection, otherwise on to the relay. written_directly_ links successive calls, so that
 * the flush towards the client comes before the first direct write.
 */
#include "internal/service/hub/bridge_pump.h"

#include "internal/base/log.h"

namespace quillport::hub {

boost::asio::awaitable<std::pair<BridgePump::Outcome, Error>> BridgePump::Pass(MessageType type,
                                                                               std::string data,
                                                                               bool more) {
  if (!hub_.GetRelayConn(id_)) {
    Error over = hub_.BufferClientMessage(id_, type, std::move(data));
    // Braced initialization evaluates left to right, so over is tested before it is moved from.
    co_return std::pair{over ? Outcome::kOverCap : Outcome::kHeld, std::move(over)};
  }
  // The flag is set only after a write succeeds, so a call following a failed first flush or write
  // flushes again.
  if (!written_directly_) {
    if (Error err = co_await hub_.FlushRelayBuffer(id_)) {
      log::Printf("Error flushing relay buffer for {}: {}", id_, err.Message());
      co_return std::pair{Outcome::kFlushFailed, err};
    }
  }
  if (Error err = co_await hub_.WriteToRelay(id_, type, std::move(data), more)) {
    co_return std::pair{Outcome::kWriteFailed, err};
  }
  written_directly_ = true;
  co_return std::pair{Outcome::kWritten, Error{}};
}

}  // namespace quillport::hub
