// The real program's local server: one port for TLS and plain, the control channel, and a
// clean stop on a termination signal.

#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <filesystem>

#include "internal/net/testing/client.h"
#include "tests/support/process.h"
#include "tests/support/support.h"

namespace quillport {
namespace {

using testing::Process;

class ServerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto folder = appdata_.path() / "Quillport";
    std::filesystem::create_directories(folder);
    const auto pair = net::testing::MakeSelfSigned(90);
    testing::WriteFile(folder / "cert.pem", pair.cert_pem);
    testing::WriteFile(folder / "key.pem", pair.key_pem);
    testing::WriteFile(
        folder / "endpoints.json",
        fmt::format(R"({{"service_url":"https://127.0.0.1:{}"}})", net::testing::FreePort()));
    testing::WriteFile(
        folder / "config.json",
        fmt::format(R"({{"tci_server_port":{},"wsjt_server_enabled":false}})", port_));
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
}

}  // namespace
}  // namespace quillport
