/*
 * Tracks the control connections, the one active session and the client records admitted under it,
 * and reports session and client-count updates through two callbacks. Operations change state
 * under mu_, move the affected records or connections out, and close them after unlocking. The
 * mutex is not recursive: endSession and the notify helpers expect it held, while the teardown
 * methods lock it themselves and must be called without it. Ending a session through its owner
 * therefore takes two steps, clearing the owner under the lock and then tearing down the clients.
 */
#include "internal/service/hub/hub.h"

#include <openssl/rand.h>

#include <optional>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/quote.h"

namespace quillport::hub {

std::shared_ptr<Hub> New() { return std::make_shared<Hub>(); }

std::string generateID() {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char bytes[8];
  // RAND_bytes returns 1 on success; with any other result the bytes must not be used.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  std::string id(2 * sizeof bytes, '0');
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    // High half first: the byte 0x3f becomes the characters "3f".
    id[2 * i] = kHex[bytes[i] >> 4];
    id[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  return id;
}

void closeRelays(const std::vector<Relay>& pairs) {
  for (const Relay& r : pairs) {
    // An unpaired record has no relay connection, hence the null checks.
    if (r.clientConn) r.clientConn->Close();
    if (r.relayConn) r.relayConn->Close();
  }
}

// ---- settings and callbacks ----

void Hub::SetTCIEnabled(bool enabled) {
  {
    std::lock_guard lock(mu_);
    // Setting the value it already has ends here, with no log line and no teardown.
    if (tci_enabled_ == enabled) return;
    tci_enabled_ = enabled;
  }
  log::Printf("TCI enabled: {}", enabled);
  // Runs after the scope above has released mu_, which TeardownClients locks again.
  if (!enabled) TeardownClients("tci");
}

bool Hub::IsTCIEnabled() const {
  std::lock_guard lock(mu_);
  return tci_enabled_;
}

void Hub::SetOnClientCountChange(ClientCountFn fn) {
  std::lock_guard lock(mu_);
  on_client_count_change_ = std::move(fn);
}

void Hub::SetOnSessionChange(SessionFn fn) {
  std::lock_guard lock(mu_);
  on_session_change_ = std::move(fn);
}

// Reports the map's size at the moment of the call, so callers change relays_ first. An unset
// callback is skipped, because calling an empty std::function throws.
void Hub::notifyClientCount() {
  if (on_client_count_change_) {
    on_client_count_change_(static_cast<std::int64_t>(relays_.size()), active_site_name_,
                            active_grid_);
  }
}

// The count is that of the moment: endSession notifies before the clients are torn down, so ending
// a session with two clients reports empty names and a count of 2.
void Hub::notifySessionChange() {
  if (on_session_change_) {
    on_session_change_(active_site_name_, active_grid_, static_cast<std::int64_t>(relays_.size()));
  }
}

// ---- control connections and the session ----

void Hub::RegisterControl(const std::shared_ptr<WebSocketConn>& conn) {
  std::lock_guard lock(mu_);
  control_conns_.insert(conn);
  log::Printf("Control connection registered (total: {})", control_conns_.size());
}

bool Hub::endSession(const std::shared_ptr<WebSocketConn>& conn) {
  // The first test keeps a null conn from matching the absence of a session.
  if (!active_control_ || active_control_ != conn) return false;
  active_control_.reset();
  active_site_name_.clear();
  active_grid_.clear();
  notifySessionChange();
  return true;
}

void Hub::UnregisterControl(const std::shared_ptr<WebSocketConn>& conn) {
  bool was_active = false;
  std::size_t remaining = 0;
  {
    std::lock_guard lock(mu_);
    control_conns_.erase(conn);
    remaining = control_conns_.size();
    was_active = endSession(conn);
  }
  // Must follow the unlock, since the teardown takes mu_. A connection that did not own the
  // session leaves the clients alone.
  if (was_active) TeardownAllClients();
  log::Printf("Control connection unregistered (active was: {}, remaining: {})", was_active,
              remaining);
}

bool Hub::Activate(const std::shared_ptr<WebSocketConn>& conn, const std::string& site_name,
                   const std::string& grid) {
  std::lock_guard lock(mu_);
  // A second connection cannot take over a running session; the owner may activate again to change
  // site and grid, which leaves the client records as they are.
  if (active_control_ && active_control_ != conn) return false;
  // The first activation moves the number from 0 to 1, a repeat by the owner leaves it at 1, and
  // the first activation after the session's end makes it 2.
  if (!active_control_) ++session_;  // the owner's re-activation keeps its session
  active_control_ = conn;
  active_site_name_ = site_name;
  active_grid_ = grid;
  notifySessionChange();
  log::Printf("Session activated: {} (grid: {})", PeerText(site_name), PeerText(grid));
  return true;
}

void Hub::Deactivate(const std::shared_ptr<WebSocketConn>& conn) {
  {
    std::lock_guard lock(mu_);
    if (!endSession(conn)) return;
  }
  TeardownAllClients();
  log::Print("Session deactivated");
}

bool Hub::IsActive() const {
  std::lock_guard lock(mu_);
  return active_control_ != nullptr;
}

std::string Hub::SiteName() const {
  std::lock_guard lock(mu_);
  return active_site_name_;
}

std::string Hub::Grid() const {
  std::lock_guard lock(mu_);
  return active_grid_;
}

void Hub::SendJSONToActiveControl(Result<std::string> json) {
  std::shared_ptr<WebSocketConn> conn;
  {
    std::lock_guard lock(mu_);
    // The copied pointer keeps the connection alive once the mutex is released.
    conn = active_control_;
  }
  if (!conn) return;
  if (!json.ok()) {
    log::Printf("Error marshaling control message: {}", json.error().Message());
    return;
  }
  conn->Enqueue(kTextMessage, std::move(json.value()));
}

void Hub::SendJSONToSession(SessionID session, Result<std::string> json) {
  std::lock_guard lock(mu_);
  // An event of session 1 that arrives while session 2 is active is dropped here.
  if (!active_control_ || session != session_) return;
  if (!json.ok()) {
    log::Printf("Error marshaling control message: {}", json.error().Message());
    return;
  }
  // Queued under the mutex, so the replies to a later deactivate or activate come after it.
  active_control_->Enqueue(kTextMessage, std::move(json.value()));
}

// ---- client records ----

std::string Hub::RegisterClient(std::shared_ptr<ClientConn> conn, const std::string& kind,
                                SessionID* session) {
  std::lock_guard lock(mu_);
  // Refusal is an empty id, with no record, no notification and *session untouched.
  if (!active_control_) return {};
  std::string id = generateID();
  // Without a secure id the client is refused rather than given a guessable one.
  if (id.empty()) return {};
  if (session) *session = session_;
  Relay record;
  record.kind = kind;
  record.clientConn = std::move(conn);
  relays_.insert_or_assign(id, std::move(record));
  notifyClientCount();
  log::Printf("{} client registered: {} (total: {})", kind, id, relays_.size());
  return id;
}

void Hub::UnregisterClient(const std::string& id) {
  std::optional<Relay> removed;
  {
    std::lock_guard lock(mu_);
    if (auto it = relays_.find(id); it != relays_.end()) {
      // Comes before the move, while the record still has the buffers and byte counts that release
      // has to settle.
      release(it->second);
      removed = std::move(it->second);
      relays_.erase(it);
    }
    // Runs for an unknown id too, which then reports an unchanged count.
    notifyClientCount();
  }
  if (!removed) return;
  // The client's own thread is the caller and closes its connection itself.
  if (removed->relayConn) removed->relayConn->Close();
  log::Printf("{} client unregistered: {}", removed->kind, id);
}

bool Hub::HasClient(const std::string& id) const {
  std::lock_guard lock(mu_);
  return relays_.contains(id);
}

std::shared_ptr<WebSocketConn> Hub::GetRelayConn(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = relays_.find(id);
  // Null means either an unknown id or a client not yet paired; HasClient tells the two apart.
  return it == relays_.end() ? nullptr : it->second.relayConn;
}

std::int64_t Hub::ClientCount() const {
  std::lock_guard lock(mu_);
  return static_cast<std::int64_t>(relays_.size());
}

std::map<std::string, std::int64_t> Hub::ClientCounts() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::int64_t> counts;
  // A kind's counter starts at zero on first use, so a kind without clients is missing from the
  // result instead of being listed as 0.
  for (const auto& [id, r] : relays_) ++counts[r.kind];
  return counts;
}

// ---- teardown ----

void Hub::TeardownClients(const std::string& kind) {
  std::vector<Relay> removed;
  {
    std::lock_guard lock(mu_);
    for (auto it = relays_.begin(); it != relays_.end();) {
      if (it->second.kind == kind) {
        release(it->second);
        removed.push_back(std::move(it->second));
        // erase returns the next position, so this branch must not advance the iterator as well.
        it = relays_.erase(it);
      } else {
        ++it;
      }
    }
    notifyClientCount();
  }
  closeRelays(removed);
  log::Printf("{} clients torn down ({} pairs)", kind, removed.size());
}

void Hub::TeardownAllClients() {
  std::vector<Relay> removed;
  {
    std::lock_guard lock(mu_);
    removed.reserve(relays_.size());
    for (auto& [id, r] : relays_) removed.push_back(std::move(r));
    relays_.clear();
    // With every record gone the total is simply zero, which replaces a release per record.
    buffered_bytes_ = 0;
    notifyClientCount();
  }
  closeRelays(removed);
  log::Printf("All clients torn down ({} pairs)", removed.size());
}

void Hub::Shutdown() {
  std::vector<std::shared_ptr<WebSocketConn>> controls;
  {
    std::lock_guard lock(mu_);
    // The connections are copied out so that they can be closed after the unlock.
    controls.assign(control_conns_.begin(), control_conns_.end());
    control_conns_.clear();
    // The session ends without a session notification; the grid is left as it was.
    active_control_.reset();
    // Cleared before the teardown, so the count callback that follows sees an empty site name
    // together with the old grid.
    active_site_name_.clear();
  }
  TeardownAllClients();
  // The control connections close last, after the clients and their relays.
  for (const auto& conn : controls) conn->Close();
  log::Printf("Hub shut down ({} control connections closed)", controls.size());
}

}  // namespace quillport::hub
