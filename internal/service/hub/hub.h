#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/net/message_conn.h"

namespace quillport::hub {

// The hub holds and writes to the network layer's message connections.
using net::ClientConn;
using net::kBinaryMessage;
using net::kCloseMessage;
using net::kTextMessage;
using net::MessageType;
using net::WebSocketConn;

// What the bridges tell the console when a local client comes or goes.
struct ClientEvent {
  std::string Type;  // "client_connected" or "client_disconnected"
  std::string ID;
  std::string Kind;  // "tci" or "kenwood"

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field{"type", &ClientEvent::Type},
                           json::Field{"id", &ClientEvent::ID},
                           json::Field{"kind", &ClientEvent::Kind});
  }
};

// How many bytes the hub holds for one direction of one client until its destination exists.
inline constexpr std::size_t kMaxBufferedBytes = 16 * 1024 * 1024;
// How many it holds for every client and direction together: clients on other computers may
// connect, and each may fill its own buffer.
inline constexpr std::size_t kMaxBufferedBytesAll = 256 * 1024 * 1024;

// One message held by the hub until its destination exists.
struct bufferedMsg {
  MessageType msgType{};
  std::string data;
};

// One local client and, once paired, the console's relay connection for it. The write locks
// of a pairing are the write queues of its two connections.
struct Relay {
  std::string kind;
  std::shared_ptr<ClientConn> clientConn;
  std::shared_ptr<WebSocketConn> relayConn;  // null until paired; set once
  std::vector<bufferedMsg> clientBuf;        // client → relay, before the pairing
  std::vector<bufferedMsg> relayBuf;         // relay → client
  std::size_t clientBufBytes = 0;
  std::size_t relayBufBytes = 0;
};

// A new client id: 16 lowercase hexadecimal characters from 8 bytes of the operating system's
// secure random source. Empty if that source fails.
std::string generateID();

// Closes each record's client connection, then its relay connection. Errors are ignored.
void closeRelays(const std::vector<Relay>& pairs);

// The session state: control connections, the active session, every client and its relay.
// One mutex guards everything; callbacks run under it and must not call back into the hub.
// No network write, close or wait happens while it is held. Every operation may be called from
// any thread.
class Hub {
 public:
  using ClientCountFn =
      std::function<void(std::int64_t count, const std::string& site, const std::string& grid)>;
  using SessionFn =
      std::function<void(const std::string& site, const std::string& grid, std::int64_t count)>;
  // One session from its activation to its end; a new session never reuses a number.
  using SessionID = std::uint64_t;

  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Settings and callbacks.
  void SetTCIEnabled(bool enabled);
  bool IsTCIEnabled() const;
  void SetOnClientCountChange(ClientCountFn fn);
  void SetOnSessionChange(SessionFn fn);

  // Control connections and the session.
  void RegisterControl(const std::shared_ptr<WebSocketConn>& conn);
  void UnregisterControl(const std::shared_ptr<WebSocketConn>& conn);
  bool Activate(const std::shared_ptr<WebSocketConn>& conn, const std::string& site_name,
                const std::string& grid);
  void Deactivate(const std::shared_ptr<WebSocketConn>& conn);
  bool IsActive() const;
  std::string SiteName() const;
  std::string Grid() const;

  // Sends one JSON text message to the active control connection without waiting. A failed
  // encoding is logged and nothing is sent; with no session nothing happens.
  void SendJSONToActiveControl(Result<std::string> json);
  template <typename T>
  void SendToActiveControl(const T& record) {
    SendJSONToActiveControl(json::Encode(record));
  }

  // The same, but only while `session` is still the active one: a client's events go to the
  // session that admitted it and never to a later one.
  void SendJSONToSession(SessionID session, Result<std::string> json);
  template <typename T>
  void SendToSession(SessionID session, const T& record) {
    SendJSONToSession(session, json::Encode(record));
  }

  // Client records. `session`, when given, receives the session that admitted the client.
  std::string RegisterClient(std::shared_ptr<ClientConn> conn, const std::string& kind,
                             SessionID* session = nullptr);
  void UnregisterClient(const std::string& id);
  bool HasClient(const std::string& id) const;
  std::shared_ptr<WebSocketConn> GetRelayConn(const std::string& id) const;
  std::int64_t ClientCount() const;
  std::map<std::string, std::int64_t> ClientCounts() const;

  // Pairing and relaying.
  bool RegisterRelay(const std::string& id, std::shared_ptr<WebSocketConn> conn);
  void UnregisterRelay(const std::string& id);
  // Both write one message to a pairing's side and wait until it is written. With `more` (the
  // caller has further messages at hand) the message may instead be queued to go out with the
  // caller's next write, without waiting.
  boost::asio::awaitable<Error> WriteToClient(std::string id, MessageType msg_type,
                                              std::string data, bool more = false);
  boost::asio::awaitable<Error> WriteToRelay(std::string id, MessageType msg_type, std::string data,
                                             bool more = false);
  // Both hold a message for a destination that does not exist yet. An error ("over N bytes
  // buffered ..."), and nothing held, when it would take that direction's buffer past
  // kMaxBufferedBytes or everything held past kMaxBufferedBytesAll: the caller then ends the
  // client, which would otherwise cost the program memory without limit.
  Error BufferClientMessage(const std::string& id, MessageType msg_type, std::string data);
  Error BufferRelayMessage(const std::string& id, MessageType msg_type, std::string data);
  // The bytes held for every client, counted as the caps count them.
  std::size_t BufferedBytes() const;
  boost::asio::awaitable<Error> FlushRelayBuffer(std::string id);

  // Teardown.
  void TeardownClients(const std::string& kind);
  void TeardownAllClients();
  void Shutdown();

 private:
  // Both called with mu_ held.
  void notifyClientCount();
  void notifySessionChange();
  // Ends the session under mu_; true when `conn` owned it.
  bool endSession(const std::shared_ptr<WebSocketConn>& conn);
  // Both with mu_ held: adds one message to a record's buffer, or says which cap it would pass;
  // and forgets what a record leaving the hub held.
  Error hold(std::vector<bufferedMsg>& buffer, std::size_t& bytes, MessageType msg_type,
             std::string& data);
  void release(const Relay& r);

  mutable std::mutex mu_;
  std::set<std::shared_ptr<WebSocketConn>> control_conns_;
  std::shared_ptr<WebSocketConn> active_control_;
  SessionID session_ = 0;  // the active session's number, or the last one's
  std::string active_site_name_;
  std::string active_grid_;
  bool tci_enabled_ = true;
  std::unordered_map<std::string, Relay> relays_;
  std::size_t buffered_bytes_ = 0;  // over every record's two buffers
  ClientCountFn on_client_count_change_;
  SessionFn on_session_change_;
};

// The program's one hub: no connections, no session, TCI enabled, no callbacks.
std::shared_ptr<Hub> New();

}  // namespace quillport::hub
