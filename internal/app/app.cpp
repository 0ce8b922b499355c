#include "internal/app/app.h"

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/config/config.h"

namespace quillport::app {

status::Line SessionLine(const tci::Status& s) {
  if (!s.Active) return {"Console session: none", ""};
  const std::string grid = s.Grid.empty() ? "" : fmt::format(", grid {}", s.Grid);
  return {fmt::format("Console session: {}{}, {} {}", s.SiteName, grid, s.ClientCount,
                      s.ClientCount == 1 ? "client" : "clients"),
          ""};
}

std::unique_ptr<App> App::New() {
  std::unique_ptr<App> app(new App);
  // A crash during a save or a certificate refresh leaves its temporary files behind.
  file::RemoveTemps(config::Dir());
  app->config_ = config::Load();
  app->General = std::make_unique<general::Service>(app->config_);
  app->WSJTServer = std::make_unique<wsjtserver::Service>(app->config_);
  app->WSJTClient = std::make_unique<wsjtclient::Service>(app->config_);
  app->TCI = tci::New();
  app->Server = server::Service::New(app->config_, *app, app->TCI);
  app->Kenwood = kenwood::New(app->config_, app->Server->Hub);
  // The WSJT-X services reach the console only through the hub's active control connection.
  auto to_console = [hub = app->Server->Hub](Result<std::string> message) {
    hub->SendJSONToActiveControl(std::move(message));
  };
  app->WSJTClient->SetReplySink(to_console);
  app->WSJTServer->SetQSOSink(to_console);
  app->Server->SetStatusBoard(app->Status);
  app->Kenwood->SetStatusBoard(app->Status);
  app->WSJTServer->SetStatusBoard(app->Status);
  app->WSJTClient->SetStatusBoard(app->Status);
  // For the life of the process, like the TCI service it subscribes to.
  (void)app->TCI->OnStatusChange([board = app->Status](const tci::Status& s) {
    board->Set(status::Topic::Session, SessionLine(s));
  });
  return app;
}

void App::Start() {
  WSJTServer->Start();
  WSJTClient->Start();
  Server->Start();
  Kenwood->Start();
}

void App::Quit() {
  lifecycle_.Call([this] {
    Kenwood->Stop();
    Server->Stop();
    WSJTServer->Stop();
    WSJTClient->Stop();
  });
}

Error App::SaveServerPort(std::int64_t port) {
  return lifecycle_.Call([this, port] {
    server::Settings settings = Server->GetSettings();
    settings.Port = port;
    return Server->SaveSettings(settings);
  });
}

void App::RunLifecycle(std::function<void()> job) { lifecycle_.Post(std::move(job)); }

void App::BroadcastGrid(const std::string& grid) { WSJTServer->BroadcastGrid(grid); }

void App::SendDecode(const proto::Decode& d) { WSJTClient->SendDecode(d); }

void App::SendStatus(const proto::Status& s) { WSJTClient->SendStatus(s); }

void App::SendHeartbeat() { WSJTClient->SendHeartbeat(); }

void App::SendLoggedContact(const wsjtclient::LogEntry& entry, const std::string& adif) {
  WSJTClient->SendLoggedContact(entry, adif);
}

}  // namespace quillport::app
