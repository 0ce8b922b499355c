#pragma once

// A local server on a loopback port with a seeded certificate cache, a temporary configuration
// folder and a broker that records what the control channel hands it.

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/worker.h"
#include "internal/config/config.h"
#include "internal/net/testing/ws_client.h"
#include "internal/service/server/server.h"
#include "internal/service/tci/tci.h"
#include "tests/support/support.h"

namespace quillport::server {

inline constexpr const char* kConsoleOrigin = "https://console.example";

// Records every call. Settings: "tci" is the server's flag, as the application has it,
// "broken" always fails, anything else is unknown.
class RecordingBroker : public ControlBroker {
 public:
  void RunLifecycle(std::function<void()> job) override { lifecycle_.Post(std::move(job)); }
  void BroadcastGrid(const std::string& grid) override;
  Result<boost::json::value> SettingsFor(const std::string& service) override;
  Error SaveSettingsFor(const std::string& service, std::string_view raw) override;
  void SendDecode(const proto::Decode& d) override;
  void SendStatus(const proto::Status& s) override;
  void SendHeartbeat() override;
  void SendLoggedContact(const wsjtclient::LogEntry& entry, const std::string& adif) override;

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
  // `seed_certificate` false leaves the cache empty, so Start fails: the certificate endpoint
  // is a closed loopback port.
  explicit ServerFixture(bool seed_certificate = true);

  void start();
  std::uint16_t port() const { return server_->ListeningPort(); }

  std::unique_ptr<net::testing::WsClient> control(bool tls = false,
                                                  std::optional<std::string> origin = {});
  // Reads one message and returns its text ("" with a test failure when none came).
  static std::string next(net::testing::WsClient& client);
  // A control connection past its greeting.
  std::unique_ptr<net::testing::WsClient> greeted(bool tls = false);

  bool logged(const std::string& message) const { return log_.WaitForMessage(message); }
  bool loggedPrefix(const std::string& prefix) const;
  int count(const std::string& message) const;

  testing::LogRecorder log_;
  testing::TempDir appdata_;
  testing::ScopedEnv appdata_env_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<tci::Service> tci_;
  RecordingBroker broker_;
  std::unique_ptr<Service> server_;
};

}  // namespace quillport::server
