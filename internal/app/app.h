#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/service/general/general.h"
#include "internal/service/wsjt/proto/proto.h"
#include "internal/service/wsjtclient/wsjtclient.h"
#include "internal/service/wsjtserver/wsjtserver.h"

namespace quillport::app {

// Owns one instance of every service for the life of the process and is the only object that
// knows them all.
class App {
 public:
  // Loads the configuration and builds every service; never fails.
  static std::unique_ptr<App> New();

  // Starts the services in their fixed order. A service that fails logs it; the rest still start.
  void Start();
  // Stops the services in their fixed order; may run more than once.
  void Quit();

  // Hands the session's grid to the WSJT-X listener, which decides whether to send it.
  void BroadcastGrid(const std::string& grid);
  // Forwarded unchanged to the WSJT-X feed, which decides by its settings whether to send.
  void SendDecode(const proto::Decode& d);
  void SendStatus(const proto::Status& s);
  void SendHeartbeat();
  void SendLoggedContact(const wsjtclient::LogEntry& entry, const std::string& adif);

  const std::shared_ptr<config::Config>& Config() const { return config_; }

  std::unique_ptr<general::Service> General;
  std::unique_ptr<wsjtserver::Service> WSJTServer;
  std::unique_ptr<wsjtclient::Service> WSJTClient;

 private:
  App() = default;

  std::shared_ptr<config::Config> config_;
};

}  // namespace quillport::app
