#include "internal/service/tci/relay.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/peer_lines.h"
#include "internal/base/quote.h"
#include "internal/net/endpoint.h"
#include "internal/net/request.h"
#include "internal/net/websocket.h"
#include "internal/service/hub/bridge_pump.h"
#include "internal/service/hub/hub.h"
#include "internal/service/tci/tci.h"

namespace quillport::tci {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kSummaryBytes = 200;
constexpr std::uint16_t kPolicyViolation = 1008;
constexpr std::uint16_t kMessageTooBig = 1009;
constexpr std::string_view kRelayPrefix = "/client/";
const std::string kKind = "tci";

// Whom the log's peer lines name for a connection.
template <class Conn>
std::string peerOf(const Conn& conn) {
  return net::Unmapped(conn.RemoteEndpoint().address()).to_string();
}

hub::ClientEvent clientEvent(const char* type, const std::string& id) {
  return hub::ClientEvent{type, id, kKind};
}

// Tells a client why it is refused, before the hub knows of it. Write errors do not matter:
// the connection is closed next either way.
asio::awaitable<void> refuse(const std::shared_ptr<net::WebSocket>& ws, std::string reason) {
  co_await ws->WriteClose(kPolicyViolation, std::move(reason));
  ws->Close();
}

// Ends a client's record and connection on every way out of its serving: also when an
// exception outside the coroutine (out of memory in an operation it awaits) destroys it.
struct ClientCleanup {
  hub::Hub& hub;
  hub::Hub::SessionID session;
  const std::string& id;
  const std::shared_ptr<net::WebSocket>& ws;
  ~ClientCleanup() {
    try {
      hub.SendToSession(session, clientEvent("client_disconnected", id));
      hub.UnregisterClient(id);
    } catch (const std::exception& e) {
      log::Printf("TCI client {} cleanup failed: {}", id, e.what());
    }
    ws->Close();
  }
};

// The same for a relay.
struct RelayCleanup {
  hub::Hub& hub;
  const std::string& id;
  const std::shared_ptr<net::WebSocket>& ws;
  ~RelayCleanup() {
    try {
      hub.UnregisterRelay(id);
    } catch (const std::exception& e) {
      log::Printf("Relay client {} cleanup failed: {}", id, e.what());
    }
    ws->Close();
  }
};

// A TCI client's connection once upgraded: admitted or refused, then served until it ends.
asio::awaitable<void> serveClient(std::shared_ptr<hub::Hub> h, GridBroadcaster& grid,
                                  std::shared_ptr<net::WebSocket> ws) {
  if (!h->IsTCIEnabled()) {
    log::Peers().Printf(peerOf(*ws), "TCI client rejected: TCI server disabled");
    co_await refuse(ws, "tci server disabled");
    co_return;
  }
  if (!h->IsActive()) {
    log::Peers().Printf(peerOf(*ws), "TCI client rejected: no active session");
    co_await refuse(ws, "no active session");
    co_return;
  }
  hub::Hub::SessionID session = 0;
  const std::string id = h->RegisterClient(ws, kKind, &session);
  if (id.empty()) {
    co_await refuse(ws, "session became inactive");
    co_return;
  }
  const ClientCleanup cleanup{*h, session, id, ws};
  const std::string peer = peerOf(*ws);
  h->SendToSession(session, clientEvent("client_connected", id));
  grid.BroadcastGrid(h->Grid());

  // Client to relay until either side ends; the loop is this coroutine's own, so that an open
  // pairing keeps one frame less.
  try {
    hub::BridgePump pump(*h, id);
    for (;;) {
      auto read = co_await ws->ReadMessage();
      if (!read.ok()) {
        log::Printf("TCI client {} disconnected: {}", id, read.error().Message());
        break;
      }
      net::Message& m = read.value();
      if (m.type == hub::kTextMessage) {
        // A pairing's record is kept whole; before it, the client alone causes these lines.
        if (pump.Paired()) {
          log::Printf("[{}] TCI→ {}", id, Summary{m.type, m.data});
        } else {
          log::Peers().Printf(peer, "[{}] TCI→ {}", id, Summary{m.type, m.data});
        }
      }
      const auto [outcome, err] = co_await pump.Pass(m.type, std::move(m.data), ws->MessageReady());
      using Outcome = hub::BridgePump::Outcome;
      if (outcome == Outcome::kHeld || outcome == Outcome::kOverCap) {
        log::Peers().Printf(peer, "[{}] TCI→ (buffered, no relay yet)", id);
      }
      if (outcome == Outcome::kOverCap) {
        log::Peers().Printf(peer, "TCI client {}: {}, closing", id, err.Message());
        co_await ws->WriteClose(kMessageTooBig, "too much sent before the relay came");
        break;
      }
      if (outcome == Outcome::kWriteFailed) {
        log::Printf("TCI→relay write error for {}: {}", id, err.Message());
      }
      if (outcome == Outcome::kFlushFailed || outcome == Outcome::kWriteFailed) break;
    }
  } catch (const std::exception& e) {
    log::Printf("TCI client {} failed: {}", id, e.what());
  }
}

// A console relay's connection once upgraded: paired with its client, then served until it ends.
asio::awaitable<void> serveRelay(std::shared_ptr<hub::Hub> h, std::shared_ptr<net::WebSocket> ws,
                                 std::string id) {
  if (!h->RegisterRelay(id, ws)) {
    log::Printf("Relay registration failed for {} (already paired or gone)", id);
    ws->Close();
    co_return;
  }
  const RelayCleanup cleanup{*h, id, ws};

  // Relay to client until either side ends; the loop is this coroutine's own, so that an
  // open pairing keeps one frame less.
  try {
    for (;;) {
      auto read = co_await ws->ReadMessage();
      if (!read.ok()) {
        log::Printf("Relay client {} disconnected: {}", id, read.error().Message());
        break;
      }
      net::Message& m = read.value();
      if (m.type == hub::kTextMessage) {
        log::Printf("[{}] →client {}", id, msgSummary(m.type, m.data));
      }
      if (Error err =
              co_await h->WriteToClient(id, m.type, std::move(m.data), ws->MessageReady())) {
        log::Printf("Relay→client write error for {}: {}", id, err.Message());
        break;
      }
    }
  } catch (const std::exception& e) {
    log::Printf("Relay client {} failed: {}", id, e.what());
  }
}

}  // namespace

std::string msgSummary(std::int64_t msg_type, std::string_view data) {
  if (msg_type == hub::kTextMessage) {
    if (data.size() <= kSummaryBytes) return fmt::format("text: {}", Escape(data));
    return fmt::format("text({} bytes): {}...", data.size(), Escape(data.substr(0, kSummaryBytes)));
  }
  if (msg_type == hub::kBinaryMessage) return fmt::format("binary({} bytes)", data.size());
  return fmt::format("type={} ({} bytes)", msg_type, data.size());
}

asio::awaitable<void> Service::HandleClient(std::shared_ptr<hub::Hub> h, GridBroadcaster& grid,
                                            net::Request& r) {
  // TCI applications on other computers are welcome: a native client sends no Origin.
  const net::OriginRule rule = upgrader(false);
  auto upgraded = co_await r.Upgrade(rule, net::kRelayLimits);
  if (!upgraded.ok()) {
    log::Peers().Printf(peerOf(r), "TCI upgrade failed: {}", upgraded.error().Message());
    co_return;
  }
  r.HandOver(serveClient(std::move(h), grid, std::move(upgraded.value())));
}

asio::awaitable<void> Service::HandleRelay(std::shared_ptr<hub::Hub> h, net::Request& r) {
  std::string_view path = r.Path();
  if (path.starts_with(kRelayPrefix)) path.remove_prefix(kRelayPrefix.size());
  std::string id(path);
  if (id.empty()) {
    co_await r.RespondError(400, "missing client id");
    co_return;
  }
  if (!h->HasClient(id)) {
    co_await r.RespondError(404, "unknown client id");
    co_return;
  }

  // A relay is the console's side of a pairing, like the control channel.
  net::OriginRule rule = upgrader(true);
  rule.loopback_only = true;
  auto upgraded = co_await r.Upgrade(rule, net::kRelayLimits);
  if (!upgraded.ok()) {
    log::Peers().Printf(peerOf(r), "Relay upgrade failed for {}: {}", id,
                        upgraded.error().Message());
    co_return;
  }
  r.HandOver(serveRelay(std::move(h), std::move(upgraded.value()), std::move(id)));
}

// With `no_origin_loopback_only`, a request without an Origin header is taken for a native
// application only when it comes from this computer: the port listens on every interface.
net::OriginRule Service::upgrader(bool no_origin_loopback_only) const {
  std::lock_guard lock(origins_mu_);
  return net::OriginRule{allowed_origins_, no_origin_loopback_only};
}

void Service::SetAllowedOrigins(std::vector<std::string> origins) {
  std::lock_guard lock(origins_mu_);
  allowed_origins_ = std::move(origins);
}

}  // namespace quillport::tci
