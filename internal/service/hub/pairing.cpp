// Pairing a client with its relay, and the writes the hub makes on behalf of the bridges.
#include "internal/service/hub/hub.h"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <utility>

#include "internal/base/log.h"

namespace quillport::hub {
namespace {

// Tracks the buffered messages that RegisterRelay queued on the relay connection.
struct PairingFlush {
  PairingFlush(std::string id, std::size_t total) : id(std::move(id)), total(total), left(total) {}

  // Called once per queued message with its write's result.
  void Done(const Error& err) {
    // Messages already queued behind a failed one cannot be recalled; a WebSocket stream that
    // failed a write fails every later one, so only the first failure is reported.
    if (err && !failed.exchange(true)) {
      log::Printf("Error flushing buffered client message for {}: {}", id, err.Message());
    }
    if (left.fetch_sub(1) == 1) logPaired();
  }

  void logPaired() const {
    log::Printf("Relay connection paired: {} (flushed {} buffered client messages)", id, total);
  }

  const std::string id;
  const std::size_t total;
  std::atomic<std::size_t> left;
  std::atomic<bool> failed{false};
};

}  // namespace

// Each message counts its record too, so a flood of empty ones is bounded as well. The payload
// is moved, never copied: the hub mutex is held.
Error Hub::hold(std::vector<bufferedMsg>& buffer, std::size_t& bytes, MessageType msg_type,
                std::string& data) {
  const std::size_t cost = sizeof(bufferedMsg) + data.size();
  if (cost > kMaxBufferedBytes - bytes) {
    return Error::New(
        fmt::format("over {} bytes buffered before its relay came", kMaxBufferedBytes));
  }
  if (cost > kMaxBufferedBytesAll - buffered_bytes_) {
    return Error::New(fmt::format("over {} bytes buffered for all clients before their relays came",
                                  kMaxBufferedBytesAll));
  }
  bytes += cost;
  buffered_bytes_ += cost;
  buffer.push_back(bufferedMsg{msg_type, std::move(data)});
  return {};
}

void Hub::release(const Relay& r) { buffered_bytes_ -= r.clientBufBytes + r.relayBufBytes; }

std::size_t Hub::BufferedBytes() const {
  std::lock_guard lock(mu_);
  return buffered_bytes_;
}

bool Hub::RegisterRelay(const std::string& id, std::shared_ptr<WebSocketConn> conn) {
  std::shared_ptr<PairingFlush> flush;
  {
    std::lock_guard lock(mu_);
    auto it = relays_.find(id);
    if (it == relays_.end() || it->second.relayConn) return false;
    Relay& r = it->second;
    r.relayConn = std::move(conn);
    std::vector<bufferedMsg> taken = std::move(r.clientBuf);
    r.clientBuf.clear();
    buffered_bytes_ -= r.clientBufBytes;
    r.clientBufBytes = 0;
    // Queued before the mutex is released, so every later write to this relay (WriteToRelay
    // or the write-through of BufferClientMessage) is queued behind them.
    if (!taken.empty()) {
      flush = std::make_shared<PairingFlush>(id, taken.size());
      for (bufferedMsg& m : taken) {
        r.relayConn->Enqueue(m.msgType, std::move(m.data),
                             [flush](Error err) { flush->Done(err); });
      }
    }
  }
  if (!flush) PairingFlush(id, 0).logPaired();
  return true;
}

void Hub::UnregisterRelay(const std::string& id) {
  std::optional<Relay> removed;
  {
    std::lock_guard lock(mu_);
    if (auto it = relays_.find(id); it != relays_.end()) {
      release(it->second);
      removed = std::move(it->second);
      relays_.erase(it);
    }
    notifyClientCount();
  }
  if (removed && removed->clientConn) removed->clientConn->Close();
  log::Printf("Relay connection unregistered: {}", id);
}

namespace {

boost::asio::awaitable<Error> writeTo(std::shared_ptr<ClientConn> conn, MessageType msg_type,
                                      std::string data, bool more) {
  if (more && conn->QueueAhead(msg_type, data)) co_return Error{};
  co_return co_await conn->WriteMessage(msg_type, std::move(data));
}

}  // namespace

boost::asio::awaitable<Error> Hub::WriteToClient(std::string id, MessageType msg_type,
                                                 std::string data, bool more) {
  std::shared_ptr<ClientConn> conn;
  {
    std::lock_guard lock(mu_);
    if (auto it = relays_.find(id); it != relays_.end()) conn = it->second.clientConn;
  }
  if (!conn) co_return Error::New(fmt::format("no client conn for {}", id));
  co_return co_await writeTo(std::move(conn), msg_type, std::move(data), more);
}

boost::asio::awaitable<Error> Hub::WriteToRelay(std::string id, MessageType msg_type,
                                                std::string data, bool more) {
  std::shared_ptr<WebSocketConn> conn;
  {
    std::lock_guard lock(mu_);
    if (auto it = relays_.find(id); it != relays_.end()) conn = it->second.relayConn;
  }
  if (!conn) co_return Error::New(fmt::format("no relay conn for {}", id));
  co_return co_await writeTo(std::move(conn), msg_type, std::move(data), more);
}

Error Hub::BufferClientMessage(const std::string& id, MessageType msg_type, std::string data) {
  std::lock_guard lock(mu_);
  auto it = relays_.find(id);
  if (it == relays_.end()) return {};
  Relay& r = it->second;
  if (!r.relayConn) return hold(r.clientBuf, r.clientBufBytes, msg_type, data);
  // Paired since the caller last looked: write through, queued behind the flushed buffer. A
  // failure shows up at the relay's reader or the bridge's next write.
  r.relayConn->Enqueue(msg_type, std::move(data));
  return {};
}

Error Hub::BufferRelayMessage(const std::string& id, MessageType msg_type, std::string data) {
  std::lock_guard lock(mu_);
  auto it = relays_.find(id);
  if (it == relays_.end()) return {};
  return hold(it->second.relayBuf, it->second.relayBufBytes, msg_type, data);
}

boost::asio::awaitable<Error> Hub::FlushRelayBuffer(std::string id) {
  std::vector<bufferedMsg> taken;
  std::shared_ptr<ClientConn> conn;
  {
    std::lock_guard lock(mu_);
    if (auto it = relays_.find(id); it != relays_.end()) {
      taken = std::move(it->second.relayBuf);
      it->second.relayBuf.clear();
      buffered_bytes_ -= it->second.relayBufBytes;
      it->second.relayBufBytes = 0;
      conn = it->second.clientConn;
    }
  }
  if (taken.empty()) co_return Error{};
  if (!conn) co_return Error::New(fmt::format("no client conn for {}", id));
  for (bufferedMsg& m : taken) {
    Error err = co_await conn->WriteMessage(m.msgType, std::move(m.data));
    if (err) co_return err;
  }
  log::Printf("Flushed {} buffered relay messages for {}", taken.size(), id);
  co_return Error{};
}

}  // namespace quillport::hub
