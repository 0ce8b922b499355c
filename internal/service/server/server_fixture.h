#pragma once

// A local server on a loopback port with a seeded certificate cache, a temporary configuration
// folder and a broker that records what the control channel hands it.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/quote.h"
#include "internal/base/worker.h"
#include "internal/config/config.h"
#include "internal/net/testing/client.h"
#include "internal/service/server/server.h"
#include "internal/service/tci/tci.h"
#include "tests/support/support.h"

namespace quillport::server {

inline constexpr const char* kConsoleOrigin = "https://console.example";

// Records every call. Settings: "tci" is the server's flag, "broken" always fails, anything
// else is unknown.
class RecordingBroker : public ControlBroker {
 public:
  void RunLifecycle(std::function<void()> job) override { lifecycle_.Post(std::move(job)); }
  void BroadcastGrid(const std::string& grid) override {
    std::lock_guard lock(mu_);
    grids.push_back(grid);
  }
  Result<boost::json::value> SettingsFor(const std::string& service) override {
    if (service == "tci") return boost::json::value{{"enabled", server->GetSettings().Enabled}};
    if (service == "broken") return Error::New("");
    return Error::New(fmt::format("unknown service {}", Quote(service)));
  }
  Error SaveSettingsFor(const std::string& service, std::string_view raw) override {
    {
      std::lock_guard lock(mu_);
      saved_raw.emplace_back(raw);
    }
    if (service != "tci") return Error::New(fmt::format("unknown service {}", Quote(service)));
    struct tciExternal {
      bool Enabled = false;
      static constexpr auto JsonFields() {
        return std::make_tuple(json::Field{"enabled", &tciExternal::Enabled});
      }
    } decoded;
    if (Error err = json::Decode(raw, decoded)) return err;
    return server->SaveSettings(Settings{decoded.Enabled, server->GetSettings().Port});
  }
  void SendDecode(const proto::Decode& d) override {
    std::lock_guard lock(mu_);
    decodes.push_back(d);
  }
  void SendStatus(const proto::Status& s) override {
    std::lock_guard lock(mu_);
    statuses.push_back(s);
  }
  void SendHeartbeat() override {
    std::lock_guard lock(mu_);
    ++heartbeats;
  }
  void SendLoggedContact(const wsjtclient::LogEntry& entry, const std::string& adif) override {
    std::lock_guard lock(mu_);
    contacts.emplace_back(entry, adif);
  }

  template <typename F>
  auto with(F f) {
    std::lock_guard lock(mu_);
    return f();
  }

  Service* server = nullptr;
  std::vector<std::string> grids;
  std::vector<std::string> saved_raw;
  std::vector<proto::Decode> decodes;
  std::vector<proto::Status> statuses;
  int heartbeats = 0;
  std::vector<std::pair<wsjtclient::LogEntry, std::string>> contacts;

 private:
  std::mutex mu_;
  Worker lifecycle_{"Lifecycle"};
};

class ServerFixture : public ::testing::Test {
 protected:
  // `seed_certificate` false leaves the cache empty and points the certificate endpoint at a
  // closed loopback port, so Start fails.
  explicit ServerFixture(bool seed_certificate = true)
      : appdata_env_("APPDATA", appdata_.path().string()) {
    const auto folder = appdata_.path() / "Quillport";
    std::filesystem::create_directories(folder);
    testing::WriteFile(folder / "endpoints.json",
                       fmt::format(R"({{"service_url":"https://127.0.0.1:{}",)"
                                   R"("allowed_origins":["{}"]}})",
                                   net::testing::FreePort(), kConsoleOrigin));
    if (seed_certificate) {
      const auto pair = net::testing::MakeSelfSigned(90);
      testing::WriteFile(folder / "cert.pem", pair.cert_pem);
      testing::WriteFile(folder / "key.pem", pair.key_pem);
    }
    cfg_ = config::Load();
    cfg_->SetTCIServerPort(net::testing::FreePort());
    tci_ = tci::New();
    server_ = Service::New(cfg_, broker_, tci_);
    broker_.server = server_.get();
  }

  void start() {
    server_->Start();
    ASSERT_NE(port(), 0) << ::testing::PrintToString(log_.Messages());
  }
  std::uint16_t port() const { return server_->ListeningPort(); }

  std::unique_ptr<net::testing::WsClient> control(bool tls = false,
                                                  std::optional<std::string> origin = {}) {
    net::testing::WsOptions options;
    options.tls = tls;
    options.origin = std::move(origin);
    auto client = net::testing::WsClient::Connect(port(), "/control", options);
    EXPECT_TRUE(client.ok()) << client.error().Message();
    return client.ok() ? std::move(client.value()) : nullptr;
  }

  // Reads one message and returns its text ("" with a test failure when none came).
  static std::string next(net::testing::WsClient& client) {
    auto m = client.Read();
    EXPECT_TRUE(m.ok()) << m.error().Message();
    return m.ok() ? m.value().data : std::string();
  }

  // A control connection past its greeting.
  std::unique_ptr<net::testing::WsClient> greeted(bool tls = false) {
    auto client = control(tls);
    if (client) {
      EXPECT_EQ(next(*client), R"({"type":"hello","version":"0.7.0"})");
    }
    return client;
  }

  bool logged(const std::string& message) const { return log_.WaitForMessage(message); }
  bool loggedPrefix(const std::string& prefix) const {
    return log_.WaitFor([&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
  }
  int count(const std::string& message) const {
    int n = 0;
    for (const auto& m : log_.Messages()) n += m == message;
    return n;
  }

  testing::LogRecorder log_;
  testing::TempDir appdata_;
  testing::ScopedEnv appdata_env_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<tci::Service> tci_;
  RecordingBroker broker_;
  std::unique_ptr<Service> server_;
};

}  // namespace quillport::server
