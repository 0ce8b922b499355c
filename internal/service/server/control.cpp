#include "internal/service/server/control.h"

#include <boost/json/serialize.hpp>

#include <utility>

#include "internal/base/log.h"
#include "internal/base/peer_lines.h"
#include "internal/base/quote.h"
#include "internal/net/endpoint.h"
#include "internal/net/request.h"
#include "internal/net/websocket.h"
#include "internal/service/server/server.h"
#include "internal/version/version.h"

namespace quillport::server {
namespace {

using boost::asio::awaitable;

struct TypeOnly {
  std::string Type;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field{"type", &TypeOnly::Type});
  }
};

struct TypeAndMessage {
  std::string Type;
  std::string Message;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field{"type", &TypeAndMessage::Type},
                           json::Field{"message", &TypeAndMessage::Message});
  }
};

struct ServiceOnly {
  std::string Service;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field{"service", &ServiceOnly::Service});
  }
};

// The JSON text of a reply. The records here always encode; an empty text is not sent.
template <typename T>
std::string encode(const T& record) {
  Result<std::string> text = json::Encode(record);
  return text.ok() ? std::move(text.value()) : std::string();
}

std::string response(std::string type, std::string message = {}) {
  Result<std::string> text =
      encodeControlResponse(controlResponse{std::move(type), std::move(message)});
  return text.ok() ? std::move(text.value()) : std::string();
}

// Unregisters and closes the connection on every way out of its handler.
struct ControlCleanup {
  hub::Hub& hub;
  std::shared_ptr<net::WebSocket> conn;
  ~ControlCleanup() {
    hub.UnregisterControl(conn);
    conn->Close();
  }
};

}  // namespace

Result<std::string> encodeControlResponse(const controlResponse& response) {
  if (response.Message.empty()) return json::Encode(TypeOnly{response.Type});
  return json::Encode(TypeAndMessage{response.Type, response.Message});
}

Error decodeSettingsRequest(const boost::json::value& message, settingsRequest& out) {
  ServiceOnly service{out.Service};
  if (Error err = json::DecodeValue(message, service)) return err;
  out.Service = std::move(service.Service);
  if (!message.is_object()) return {};
  // An exact key wins over one that differs only in letter case, as for every record.
  const boost::json::value* settings = json::FindMember(message.get_object(), "settings");
  if (settings != nullptr) out.Settings = boost::json::serialize(*settings);
  return {};
}

awaitable<void> Service::handleControl(net::Request& r) {
  // Only this computer's browser drives the session.
  const net::OriginRule upgrader{cfg_->GetEndpoints().AllowedOrigins, true, true};
  auto upgraded = co_await r.Upgrade(upgrader, net::kControlLimits);
  if (!upgraded.ok()) {
    log::Peers().Printf(net::Unmapped(r.RemoteEndpoint().address()).to_string(),
                        "Control upgrade failed: {}", upgraded.error().Message());
    co_return;
  }
  r.HandOver(serveControl(std::move(upgraded.value())));
}

awaitable<void> Service::serveControl(std::shared_ptr<net::WebSocket> conn) {
  Hub->RegisterControl(conn);
  const ControlCleanup cleanup{*Hub, conn};

  // Replies go through the connection's write queue, shared with the hub's pushes; a failed
  // write is ignored, as the next read fails too.
  std::string hello = encode(Greeting{"hello", version::Value});
  co_await conn->WriteMessage(hub::kTextMessage, std::move(hello));
  for (;;) {
    auto message = co_await conn->ReadMessage();
    if (!message.ok()) {
      log::Printf("Control read error: {}", message.error().Message());
      co_return;
    }
    Reply reply = dispatch(conn, message.value().data);
    // A save waits for the lifecycle thread without holding this one: later messages wait
    // too, so replies keep their order.
    if (reply.later) reply.text = co_await lifecycle_calls_.Call(std::move(reply.later));
    if (!reply.text.empty()) co_await conn->WriteMessage(hub::kTextMessage, std::move(reply.text));
  }
}

Service::Reply Service::dispatch(const std::shared_ptr<net::WebSocket>& conn,
                                 const std::string& data) {
  auto parsed = json::Parse(data);
  controlEnvelope envelope;
  Error err = parsed.ok() ? json::DecodeValue(parsed.value(), envelope) : parsed.error();
  if (err) {
    log::Printf("Control parse error: {}", err.Message());
    return {};
  }
  const boost::json::value& message = parsed.value();
  const std::string& type = envelope.Type;

  if (type == "activate") {
    activateMessage m;
    if (Error e = json::DecodeValue(message, m)) {
      log::Printf("activate parse error: {}", e.Message());
    } else {
      return handleActivate(conn, m.SiteName, m.Grid);
    }
  } else if (type == "deactivate") {
    Hub->Deactivate(conn);
    return response("deactivated");
  } else if (type == "wsjt_decode") {
    wsjtDecodeMessage m;
    if (Error e = json::DecodeValue(message, m)) {
      log::Printf("wsjt_decode parse error: {}", e.Message());
    } else {
      broker_.SendDecode(m.Decode);
    }
  } else if (type == "wsjt_status") {
    wsjtStatusMessage m;
    if (Error e = json::DecodeValue(message, m)) {
      log::Printf("wsjt_status parse error: {}", e.Message());
    } else {
      broker_.SendStatus(m.Status);
    }
  } else if (type == "get_settings" || type == "save_settings") {
    settingsRequest m;
    if (Error e = decodeSettingsRequest(message, m)) {
      log::Printf("{} parse error: {}", type, e.Message());
    } else if (type == "get_settings") {
      return handleGetSettings(m.Service);
    } else {
      Reply reply;
      reply.later = [this, m] { return handleSaveSettings(m.Service, m.Settings); };
      return reply;
    }
  } else if (type == "wsjt_heartbeat") {
    broker_.SendHeartbeat();
  } else if (type == "wsjt_logged_contact") {
    wsjtLoggedContactMessage m;
    if (Error e = json::DecodeValue(message, m)) {
      log::Printf("wsjt_logged_contact parse error: {}", e.Message());
    } else {
      broker_.SendLoggedContact(m.LogEntry, m.ADIF);
    }
  } else {
    log::Printf("Control unknown message type: {}", PeerText(type));
  }
  return {};
}

std::string Service::handleActivate(const std::shared_ptr<net::WebSocket>& conn,
                                    const std::string& site_name, const std::string& grid) {
  log::Printf("Activate request: site={} grid={}", PeerText(site_name), PeerText(grid));
  if (!Hub->Activate(conn, site_name, grid)) {
    return response("error", "another session is already active");
  }
  broker_.BroadcastGrid(grid);
  return response("activated");
}

std::string Service::handleGetSettings(const std::string& service) {
  auto settings = broker_.SettingsFor(service);
  if (!settings.ok())
    return encode(settingsErrorResponse{"error", service, settings.error().Message()});
  return encode(settingsResponse{"settings", service, std::move(settings.value())});
}

std::string Service::handleSaveSettings(const std::string& service, const std::string& raw) {
  // The service's own save may restart it; the answer waits until that has finished.
  if (Error err = broker_.SaveSettingsFor(service, raw)) {
    return encode(settingsErrorResponse{"error", service, err.Message()});
  }
  auto settings = broker_.SettingsFor(service);
  if (!settings.ok())
    return encode(settingsErrorResponse{"error", service, settings.error().Message()});
  return encode(settingsResponse{"settings_saved", service, std::move(settings.value())});
}

}  // namespace quillport::server
