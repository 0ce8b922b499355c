#include "internal/app/app.h"

#include <fmt/format.h>

#include "internal/app/tci_external.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"

namespace quillport::app {
namespace {

Error unknownService(const std::string& name) {
  return Error::New(fmt::format("unknown service {}", Quote(name)));
}

template <typename T>
Result<boost::json::value> toValue(const T& record) {
  auto text = json::Encode(record);
  if (!text.ok()) return text.error();
  return json::Parse(text.value());
}

}  // namespace

Result<boost::json::value> App::SettingsFor(const std::string& service) {
  if (service == "tci") return toValue(tciExternal{Server->GetSettings().Enabled});
  if (service == "wsjt") return toValue(WSJTServer->GetSettings());
  if (service == "kenwood") return toValue(Kenwood->GetSettings());
  if (service == "wsjtclient") return toValue(WSJTClient->GetSettings());
  return unknownService(service);
}

Error App::SaveSettingsFor(const std::string& service, std::string_view raw_json) {
  if (service == "tci") {
    // A fresh record: a key left out saves as false.
    tciExternal decoded;
    if (Error err = json::Decode(raw_json, decoded)) return err;
    const server::Settings current = Server->GetSettings();
    return Server->SaveSettings(server::Settings{decoded.Enabled, current.Port});
  }
  if (service == "wsjt") {
    wsjtserver::Settings decoded;
    if (Error err = json::Decode(raw_json, decoded)) return err;
    if (decoded.Enabled) disableWSJTClient();
    return WSJTServer->SaveSettings(decoded);
  }
  if (service == "kenwood") {
    kenwood::Settings decoded;
    if (Error err = json::Decode(raw_json, decoded)) return err;
    return Kenwood->SaveSettings(decoded);
  }
  if (service == "wsjtclient") {
    wsjtclient::Settings decoded;
    if (Error err = json::Decode(raw_json, decoded)) return err;
    if (decoded.Enabled) disableWSJTServer();
    return WSJTClient->SaveSettings(decoded);
  }
  return unknownService(service);
}

// The listener and the feed are never switched on together from the console; the one being
// switched off is saved (and stopped) first, even when the other's save then fails.
void App::disableWSJTClient() {
  wsjtclient::Settings current = WSJTClient->GetSettings();
  if (!current.Enabled) return;
  current.Enabled = false;
  if (Error err = WSJTClient->SaveSettings(current)) {
    log::Printf("failed to disable WSJT client for mutual exclusion: {}\n", err.Message());
  }
}

void App::disableWSJTServer() {
  wsjtserver::Settings current = WSJTServer->GetSettings();
  if (!current.Enabled) return;
  current.Enabled = false;
  if (Error err = WSJTServer->SaveSettings(current)) {
    log::Printf("failed to disable WSJT server for mutual exclusion: {}\n", err.Message());
  }
}

}  // namespace quillport::app
