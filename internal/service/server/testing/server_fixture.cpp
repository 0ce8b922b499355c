#include "internal/service/server/testing/server_fixture.h"

#include <fmt/format.h>

#include "internal/app/tci_external.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/net/testing/ports.h"
#include "tests/support/seeded_folder.h"

namespace quillport::server {

void RecordingBroker::BroadcastGrid(const std::string& grid) {
  std::lock_guard lock(mu_);
  grids.push_back(grid);
}

Result<boost::json::value> RecordingBroker::SettingsFor(const std::string& service) {
  if (service == "tci") return boost::json::value{{"enabled", server->GetSettings().Enabled}};
  if (service == "broken") return Error::New("");
  return Error::New(fmt::format("unknown service {}", Quote(service)));
}

Error RecordingBroker::SaveSettingsFor(const std::string& service, std::string_view raw) {
  {
    std::lock_guard lock(mu_);
    saved_raw.emplace_back(raw);
  }
  if (service != "tci") return Error::New(fmt::format("unknown service {}", Quote(service)));
  app::tciExternal decoded;
  if (Error err = json::Decode(raw, decoded)) return err;
  return server->SaveSettings(Settings{decoded.Enabled, server->GetSettings().Port});
}

void RecordingBroker::SendDecode(const proto::Decode& d) {
  std::lock_guard lock(mu_);
  decodes.push_back(d);
}

void RecordingBroker::SendStatus(const proto::Status& s) {
  std::lock_guard lock(mu_);
  statuses.push_back(s);
}

void RecordingBroker::SendHeartbeat() {
  std::lock_guard lock(mu_);
  ++heartbeats;
}

void RecordingBroker::SendLoggedContact(const wsjtclient::LogEntry& entry,
                                        const std::string& adif) {
  std::lock_guard lock(mu_);
  contacts.emplace_back(entry, adif);
}

ServerFixture::ServerFixture(bool seed_certificate)
    : appdata_env_("APPDATA", appdata_.path().string()) {
  testing::FolderSeed seed({}, {kConsoleOrigin});
  seed.certificate = seed_certificate;
  testing::SeedConfigFolder(appdata_.path() / "Quillport", seed);
  cfg_ = config::Load();
  cfg_->SetTCIServerPort(net::testing::FreePort());
  tci_ = tci::New();
  server_ = Service::New(cfg_, broker_, tci_);
  broker_.server = server_.get();
}

void ServerFixture::start() {
  server_->Start();
  ASSERT_NE(port(), 0) << ::testing::PrintToString(log_.Messages());
}

std::unique_ptr<net::testing::WsClient> ServerFixture::control(bool tls,
                                                               std::optional<std::string> origin) {
  net::testing::WsOptions options;
  options.tls = tls;
  options.origin = std::move(origin);
  auto client = net::testing::WsClient::Connect(port(), "/control", options);
  EXPECT_TRUE(client.ok()) << client.error().Message();
  return client.ok() ? std::move(client.value()) : nullptr;
}

std::string ServerFixture::next(net::testing::WsClient& client) {
  auto m = client.Read();
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return m.ok() ? m.value().data : std::string();
}

std::unique_ptr<net::testing::WsClient> ServerFixture::greeted(bool tls) {
  auto client = control(tls);
  if (client) {
    EXPECT_EQ(next(*client), R"({"type":"hello","version":"0.7.0"})");
  }
  return client;
}

bool ServerFixture::loggedPrefix(const std::string& prefix) const {
  return log_.WaitFor([&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
}

int ServerFixture::count(const std::string& message) const {
  int n = 0;
  for (const auto& m : log_.Messages()) n += m == message;
  return n;
}

}  // namespace quillport::server
