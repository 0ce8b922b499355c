// The real program's local server: one port for TLS and plain, the control channel, and a
// clean stop on a termination signal.

#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/net/testing/ports.h"
#include "internal/net/testing/ws_client.h"
#include "tests/support/process.h"
#include "tests/support/seeded_folder.h"
#include "tests/support/support.h"

namespace quillport {
namespace {

using testing::Process;

class ServerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SeedConfigFolder(
        appdata_.path() / "Quillport",
        {fmt::format(R"({{"tci_server_port":{},"wsjt_server_enabled":false}})", port_)});
  }
  std::map<std::string, std::string> env() const {
    return {{"APPDATA", appdata_.path().string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"QT_QPA_PLATFORM", ""}};
  }
  std::unique_ptr<net::testing::WsClient> control(bool tls) {
    net::testing::WsOptions options;
    options.tls = tls;
    auto client = net::testing::WsClient::Connect(port_, "/control", options);
    EXPECT_TRUE(client.ok()) << client.error().Message();
    return client.ok() ? std::move(client.value()) : nullptr;
  }
  static std::string ask(net::testing::WsClient& client, const std::string& message) {
    EXPECT_FALSE(client.Send(message));
    auto reply = client.Read();
    return reply.ok() ? reply.value().data : "read failed: " + reply.error().Message();
  }

  testing::TempDir appdata_;
  const std::uint16_t port_ = net::testing::FreePort();
};

TEST_F(ServerProgramTest, ServesTLSAndPlainOnOnePortAndStopsCleanlyOnSignal) {
  Process program({QUILLPORT_BINARY}, env());
  ASSERT_TRUE(
      program.WaitForStderr(fmt::format("Quillport listening on :{} (ws:// and wss://)\n", port_)))
      << program.Stderr();

  auto plain = control(false);
  auto tls = control(true);
  ASSERT_TRUE(plain && tls);
  for (auto* client : {plain.get(), tls.get()}) {
    auto hello = client->Read();
    ASSERT_TRUE(hello.ok());
    EXPECT_EQ(hello.value().data, R"({"type":"hello","version":"0.7.0"})");
  }
  EXPECT_EQ(ask(*plain, R"({"type":"activate","site_name":"Site","grid":"JO62"})"),
            R"({"type":"activated"})");
  EXPECT_EQ(ask(*tls, R"({"type":"activate","site_name":"Other","grid":"FN31"})"),
            R"({"type":"error","message":"another session is already active"})");
  EXPECT_EQ(ask(*tls, R"({"type":"get_settings","service":"tci"})"),
            R"({"type":"settings","service":"tci","settings":{"enabled":true}})");

  // A CAT command is not a protocol of this port: closed without a word; serving goes on.
  auto junk = net::testing::RawConn::Connect(port_);
  ASSERT_TRUE(junk.ok());
  ASSERT_FALSE(junk.value()->Write("FA;"));
  auto answer = junk.value()->ReadUntilClosed();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value(), "");
  auto missing = net::testing::Get(port_, "/favicon.ico", true);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.value().status, 404u);

  program.Signal(SIGTERM);
  ASSERT_TRUE(program.WaitForStderr("Hub shut down (2 control connections closed)\n"))
      << program.Stderr();
  EXPECT_FALSE(plain->Read().ok());
  EXPECT_FALSE(tls->Read().ok());
  EXPECT_FALSE(net::testing::RawConn::Connect(port_).ok());
  for (const char* error : {"TLS server error", "Plain server error", "Connection matcher error"}) {
    EXPECT_EQ(program.Stderr().find(error), std::string::npos) << program.Stderr();
  }
  // Without a display the signal ends the program, cleanly, and nothing of it is left behind
  // for the next test's single-instance check.
  EXPECT_EQ(program.Wait(std::chrono::seconds(10)), 0) << program.Stderr();
}

// Two console tabs save the Kenwood settings at once while a CAT program is relaying: each
// save restarts the bridge, whose clients wait for relay writes on the server's threads.
TEST_F(ServerProgramTest, ConcurrentKenwoodSavesWhileCATIsRelayedAreAnsweredAndQuitIsPrompt) {
  const std::uint16_t cat_port = net::testing::FreePort();
  testing::WriteFile(appdata_.path() / "Quillport" / "config.json",
                     fmt::format(R"({{"tci_server_port":{},"wsjt_server_enabled":false,)"
                                 R"("kenwood_server_enabled":true,"kenwood_server_port":{}}})",
                                 port_, cat_port));
  Process program({QUILLPORT_BINARY}, env());
  ASSERT_TRUE(program.WaitForStderr(fmt::format("Quillport listening on :{}", port_)))
      << program.Stderr();
  ASSERT_TRUE(program.WaitForStderr("Kenwood CAT server listening on")) << program.Stderr();

  auto tab_a = control(false);
  auto tab_b = control(false);
  ASSERT_TRUE(tab_a && tab_b);
  for (auto* tab : {tab_a.get(), tab_b.get()}) ASSERT_TRUE(tab->Read().ok());  // hello
  ASSERT_EQ(ask(*tab_a, R"({"type":"activate","site_name":"Site","grid":"JO62"})"),
            R"({"type":"activated"})");

  auto cat = net::testing::RawConn::Connect(cat_port);
  ASSERT_TRUE(cat.ok()) << cat.error().Message();
  auto connected = tab_a->Read();
  ASSERT_TRUE(connected.ok());
  auto event = json::Parse(connected.value().data);
  ASSERT_TRUE(event.ok());
  const std::string id(event.value().at("id").as_string());
  auto relay = net::testing::WsClient::Connect(port_, "/client/" + id);
  ASSERT_TRUE(relay.ok()) << relay.error().Message();

  // Bounded on both sides, so that a wedged program fails the test instead of hanging it.
  std::atomic<int> relayed{0};
  std::thread writer([&] {
    for (int i = 0; i < 2000 && !cat.value()->Write("FA;IF;"); ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread reader([&] {
    while (relay.value()->Read(std::chrono::seconds(5)).ok()) ++relayed;
  });
  testing::WaitUntil([&] { return relayed >= 50; }, std::chrono::seconds(10),
                     std::chrono::milliseconds(1));

  const std::uint16_t port_a = net::testing::FreePort();
  const std::uint16_t port_b = net::testing::FreePort();
  const std::string save =
      R"({{"type":"save_settings","service":"kenwood","settings":{{"enabled":true,"port":{}}}}})";
  std::vector<std::string> replies;
  for (int round = 0; round < 5 && replies.size() == std::size_t(2 * round); ++round) {
    ASSERT_FALSE(tab_a->Send(fmt::format(fmt::runtime(save), port_a)));
    ASSERT_FALSE(tab_b->Send(fmt::format(fmt::runtime(save), port_b)));
    for (auto* tab : {tab_a.get(), tab_b.get()}) {
      // The active tab may hear the CAT program leave first.
      for (auto m = tab->Read(); m.ok(); m = tab->Read()) {
        if (m.value().data.find("client_") == std::string::npos) {
          replies.push_back(m.value().data);
          break;
        }
      }
    }
  }
  writer.join();
  reader.join();
  ASSERT_EQ(replies.size(), 10u) << program.Stderr();
  for (const std::string& reply : replies) {
    EXPECT_TRUE(reply.starts_with(R"({"type":"settings_saved","service":"kenwood")")) << reply;
  }
  EXPECT_GE(relayed, 50);

  // The server still serves, and a termination signal ends the program at once.
  EXPECT_EQ(ask(*tab_b, R"({"type":"get_settings","service":"tci"})"),
            R"({"type":"settings","service":"tci","settings":{"enabled":true}})");
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(std::chrono::seconds(10)), 0) << program.Stderr();
}

}  // namespace
}  // namespace quillport
