#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/worker.h"
#include "internal/config/config.h"
#include "internal/service/general/general.h"
#include "internal/service/kenwood/kenwood.h"
#include "internal/service/server/server.h"
#include "internal/service/tci/tci.h"
#include "internal/service/wsjt/proto/proto.h"
#include "internal/service/wsjtclient/wsjtclient.h"
#include "internal/service/wsjtserver/wsjtserver.h"
#include "internal/status/status.h"

namespace quillport::app {

// The console session's line on the status board.
status::Line SessionLine(const tci::Status& s);

// Owns one instance of every service for the life of the process and is the only object that
// knows them all. It is the local server's ControlBroker and the TCI endpoint's GridBroadcaster.
class App : public server::ControlBroker {
 public:
  // Loads the configuration and builds every service; never fails.
  static std::unique_ptr<App> New();

  // Starts the services in their fixed order. A service that fails logs it; the rest still start.
  void Start();
  // Stops the services in their fixed order, on the lifecycle thread after any settings change
  // already asked for, and waits; may run more than once.
  void Quit();

  // The settings window's port: saved and applied on the lifecycle thread; waits. A port that
  // cannot be listened on is an error (and stays saved).
  Error SaveServerPort(std::int64_t port);

  void RunLifecycle(std::function<void()> job) override;

  // Hands the session's grid to the WSJT-X listener, which decides whether to send it.
  void BroadcastGrid(const std::string& grid) override;
  // Forwarded unchanged to the WSJT-X feed, which decides by its settings whether to send.
  void SendDecode(const proto::Decode& d) override;
  void SendStatus(const proto::Status& s) override;
  void SendHeartbeat() override;
  void SendLoggedContact(const wsjtclient::LogEntry& entry, const std::string& adif) override;

  // The settings of the service named as on the control channel (settings.cpp).
  Result<boost::json::value> SettingsFor(const std::string& service) override;
  // Decodes `raw_json` into a fresh record of that service's settings and saves it.
  Error SaveSettingsFor(const std::string& service, std::string_view raw_json) override;

  const std::shared_ptr<config::Config>& Config() const { return config_; }

  // Every service's state, for the tray and the settings window.
  std::shared_ptr<status::Board> Status = std::make_shared<status::Board>();

  std::unique_ptr<general::Service> General;
  std::unique_ptr<wsjtserver::Service> WSJTServer;
  std::unique_ptr<wsjtclient::Service> WSJTClient;
  std::shared_ptr<tci::Service> TCI;
  // Declared late so that it stops early when the App goes: its handlers call the others.
  std::unique_ptr<server::Service> Server;
  // Shares the server's hub; declared last so that it stops before the server.
  std::unique_ptr<kenwood::Service> Kenwood;

 private:
  App() = default;
  void disableWSJTClient();
  void disableWSJTServer();

  std::shared_ptr<config::Config> config_;
  // Declared last so that it goes first: what it still holds runs while the services exist.
  Worker lifecycle_{"Lifecycle"};
};

}  // namespace quillport::app
