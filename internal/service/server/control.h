#pragma once

// The control channel on "/control": the broker it reaches the application through and the
// JSON records of its messages.

#include <boost/json/value.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/service/tci/relay.h"
#include "internal/service/wsjt/proto/proto.h"
#include "internal/service/wsjtclient/wsjtclient.h"

namespace quillport::server {

// What the control channel asks of the application object. BroadcastGrid comes from
// tci::GridBroadcaster: the same object serves the TCI endpoint. Called on connection threads,
// possibly from several connections at once.
class ControlBroker : public tci::GridBroadcaster {
 public:
  // Queues `job` for the one thread that makes every settings change and restart, in order;
  // returns at once. A network thread never waits for a join, a file write or a lookup.
  virtual void RunLifecycle(std::function<void()> job) = 0;
  // The named service's settings record as a JSON value.
  virtual Result<boost::json::value> SettingsFor(const std::string& service) = 0;
  // Decodes `raw_json` into the named service's settings and saves them.
  virtual Error SaveSettingsFor(const std::string& service, std::string_view raw_json) = 0;
  virtual void SendDecode(const proto::Decode& d) = 0;
  virtual void SendStatus(const proto::Status& s) = 0;
  virtual void SendHeartbeat() = 0;
  virtual void SendLoggedContact(const wsjtclient::LogEntry& entry, const std::string& adif) = 0;
};

// ---- messages from the page ----

struct controlEnvelope {
  std::string Type;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field{"type", &controlEnvelope::Type});
  }
};

struct activateMessage {
  std::string SiteName;
  std::string Grid;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field{"site_name", &activateMessage::SiteName},
                           json::Field{"grid", &activateMessage::Grid});
  }
};

// "settings" is kept as raw JSON text: empty when the message has none.
struct settingsRequest {
  std::string Service;
  std::string Settings;
};
Error decodeSettingsRequest(const boost::json::value& message, settingsRequest& out);

struct wsjtDecodeMessage {
  proto::Decode Decode;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field{"decode", &wsjtDecodeMessage::Decode});
  }
};

struct wsjtStatusMessage {
  proto::Status Status;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field{"status", &wsjtStatusMessage::Status});
  }
};

struct wsjtLoggedContactMessage {
  wsjtclient::LogEntry LogEntry;
  std::string ADIF;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field{"log_entry", &wsjtLoggedContactMessage::LogEntry},
                           json::Field{"adif", &wsjtLoggedContactMessage::ADIF});
  }
};

// ---- messages to the page ----

struct Greeting {
  std::string Type;
  std::string Version;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field{"type", &Greeting::Type},
                           json::Field{"version", &Greeting::Version});
  }
};

// "message" is left out when empty.
struct controlResponse {
  std::string Type;
  std::string Message;
};
Result<std::string> encodeControlResponse(const controlResponse& response);

struct settingsResponse {
  std::string Type;
  std::string Service;
  boost::json::value Settings;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field{"type", &settingsResponse::Type},
                           json::Field{"service", &settingsResponse::Service},
                           json::Field{"settings", &settingsResponse::Settings});
  }
};

// "message" is always present, even when empty.
struct settingsErrorResponse {
  std::string Type;
  std::string Service;
  std::string Message;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field{"type", &settingsErrorResponse::Type},
                           json::Field{"service", &settingsErrorResponse::Service},
                           json::Field{"message", &settingsErrorResponse::Message});
  }
};

}  // namespace quillport::server
