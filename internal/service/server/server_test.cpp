// The local server: start and stop, the route table on TLS and plain, and its settings.

#include "internal/service/server/server.h"

#include <gtest/gtest.h>

#include "internal/net/errors.h"
#include "internal/net/testing/ports.h"
#include "internal/service/server/testing/server_fixture.h"

namespace quillport::server {
namespace {

using net::testing::Fetch;
using net::testing::Get;

class ServerTest : public ServerFixture {};

class ServerWithoutCertificateTest : public ServerFixture {
 protected:
  ServerWithoutCertificateTest() : ServerFixture(false) {}
};

TEST_F(ServerTest, StartLogsTheAddressAndANormalStopLogsNoError) {
  start();
  EXPECT_TRUE(logged(fmt::format("Quillport listening on :{} (ws:// and wss://)", port())));
  auto client = greeted();
  server_->Stop();
  EXPECT_EQ(server_->ListeningPort(), 0);
  EXPECT_TRUE(logged("Hub shut down (1 control connections closed)"));
  for (const auto& m : log_.Messages()) {
    EXPECT_EQ(m.find("TLS server error"), std::string::npos) << m;
    EXPECT_EQ(m.find("Plain server error"), std::string::npos) << m;
    EXPECT_EQ(m.find("Connection matcher error"), std::string::npos) << m;
  }
  server_->Stop();  // again: nothing runs, nothing happens
  EXPECT_EQ(count("Hub shut down (1 control connections closed)"), 1);
}

TEST_F(ServerWithoutCertificateTest, StartFailsWithoutCertificateAndStopDoesNothing) {
  server_->Start();
  EXPECT_EQ(server_->ListeningPort(), 0);
  EXPECT_TRUE(loggedPrefix("Cannot start server \u2014 no TLS cert available: "));
  server_->Stop();
  for (const auto& m : log_.Messages()) EXPECT_EQ(m.rfind("Hub shut down", 0), std::string::npos);
}

TEST_F(ServerTest, BusyPortIsLoggedAndNothingRuns) {
  start();
  const std::uint16_t busy = port();
  auto second = Service::New(cfg_, broker_, tci_);
  cfg_->SetTCIServerPort(busy);
  second->Start();
  EXPECT_EQ(second->ListeningPort(), 0);
  EXPECT_TRUE(loggedPrefix(fmt::format("Cannot bind :{}: ", busy)));
}

TEST_F(ServerTest, RoutesAnswerAlikeOnTLSAndPlain) {
  start();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    // "/control" is the control channel.
    net::testing::WsOptions options;
    options.tls = tls;
    auto client = net::testing::WsClient::Connect(port(), "/control", options);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    EXPECT_EQ(next(*client.value()), R"({"type":"hello","version":"0.7.0"})");

    // "/" and "/client/..." reach the TCI endpoints.
    auto tci = net::testing::WsClient::Connect(port(), "/", options);
    ASSERT_TRUE(tci.ok()) << tci.error().Message();
    auto closed = tci.value()->Read();
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().Message(), "close 1008: no active session");
    const struct {
      const char* target;
      unsigned status;
      const char* body;
    } tci_cases[] = {
        {"/", 400, "Bad Request\n"},  // not an upgrade: the TCI endpoint refuses it
        {"/client/", 400, "missing client id\n"},
        {"/client/0123456789abcdef", 404, "unknown client id\n"},
    };
    for (const auto& c : tci_cases) {
      auto reply = Get(port(), c.target, tls);
      ASSERT_TRUE(reply.ok()) << reply.error().Message();
      EXPECT_EQ(reply.value().status, c.status) << c.target;
      EXPECT_EQ(reply.value().body, c.body) << c.target;
    }

    // Anything outside the three routes, and unclean paths that browsers would read as
    // another host's name once cleaned: never redirected there.
    for (const char* target : {"/favicon.ico", "/control/", "/controls", "/x/y",
                               "/\\evil.test/a/..", "/\\evil.test", "/./\\evil.test"}) {
      auto reply = Get(port(), target, tls);
      ASSERT_TRUE(reply.ok()) << reply.error().Message();
      EXPECT_EQ(reply.value().status, 404u) << target;
      EXPECT_EQ(reply.value().body, "404 page not found\n") << target;
      EXPECT_EQ(reply.value().Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply.value().Header("X-Content-Type-Options"), "nosniff");
    }

    // Redirects to the clean form, the query kept.
    const std::pair<const char*, const char*> redirects[] = {
        {"/client", "/client/"},       {"/client?a=1", "/client/?a=1"}, {"//control", "/control"},
        {"/a/../control", "/control"}, {"/client//abc", "/client/abc"}, {"/./", "/"},
    };
    for (const auto& [target, location] : redirects) {
      auto reply = Get(port(), target, tls);
      ASSERT_TRUE(reply.ok()) << reply.error().Message();
      EXPECT_EQ(reply.value().status, 301u) << target;
      EXPECT_EQ(reply.value().Header("Location"), location) << target;
    }
  }
}

TEST_F(ServerTest, PlainConnectionsStayAliveAcrossRequests) {
  start();
  auto conn = net::testing::RawConn::Connect(port());
  ASSERT_TRUE(conn.ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(conn.value()->Write("GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto reply = conn.value()->ReadReply();
    ASSERT_TRUE(reply.ok()) << i << ": " << reply.error().Message();
    EXPECT_EQ(reply.value().status, 404u);
  }
}

TEST_F(ServerWithoutCertificateTest, SaveSettingsValidatesThePort) {
  const Settings before = server_->GetSettings();
  for (std::int64_t bad : {0, -1, 65536, 1 << 20}) {
    Error err = server_->SaveSettings(Settings{false, bad});
    EXPECT_TRUE(err.Is(ErrInvalidPort)) << bad;
    EXPECT_EQ(err.Message(), "Server Port must be between 1 and 65535");
  }
  EXPECT_EQ(server_->GetSettings(), before);
  EXPECT_FALSE(std::filesystem::exists(appdata_.path() / "Quillport" / "config.json"));

  // The bounds are accepted and saved; the restart fails here for want of a certificate, and
  // the save says so.
  for (std::int64_t good : {1, 65535}) {
    EXPECT_TRUE(server_->SaveSettings(Settings{true, good}).Is(ErrNoCertificate)) << good;
    EXPECT_EQ(server_->GetSettings(), (Settings{true, good}));
    EXPECT_EQ(config::Load()->GetTCIServerPort(), good);
  }
}

TEST_F(ServerTest, SamePortNewFlagChangesOnlyTheHub) {
  const std::uint16_t fixed = net::testing::FreePort();
  ASSERT_FALSE(server_->SaveSettings(Settings{true, fixed}));
  ASSERT_EQ(port(), fixed);
  auto client = greeted();
  ASSERT_TRUE(server_->Hub->IsTCIEnabled());

  ASSERT_FALSE(server_->SaveSettings(Settings{false, fixed}));
  EXPECT_FALSE(server_->Hub->IsTCIEnabled());
  EXPECT_TRUE(logged("TCI enabled: false"));
  EXPECT_FALSE(config::Load()->GetTCIServerEnabled());
  // No restart: the control connection still answers.
  ASSERT_FALSE(client->Send(R"({"type":"deactivate"})"));
  EXPECT_EQ(next(*client), R"({"type":"deactivated"})");
  EXPECT_EQ(port(), fixed);
  for (const auto& m : log_.Messages()) EXPECT_EQ(m.rfind("Hub shut down", 0), std::string::npos);
}

TEST_F(ServerTest, NewPortClosesControlConnectionsAndMovesTheServer) {
  start();
  const std::uint16_t old_port = port();
  auto first = greeted();
  auto second = greeted(true);
  const std::uint16_t new_port = net::testing::FreePort();

  ASSERT_FALSE(server_->SaveSettings(Settings{true, new_port}));
  EXPECT_EQ(port(), new_port);
  EXPECT_TRUE(logged("Hub shut down (2 control connections closed)"));
  EXPECT_TRUE(logged(fmt::format("Quillport listening on :{} (ws:// and wss://)", new_port)));
  EXPECT_FALSE(first->Read().ok());
  EXPECT_FALSE(second->Read().ok());

  EXPECT_FALSE(net::testing::RawConn::Connect(old_port).ok());
  auto client = greeted();
  EXPECT_NE(client, nullptr);
}

TEST_F(ServerWithoutCertificateTest, FailedSaveLeavesTheHubAlone) {
  // The configuration folder is a file: config.json cannot be written.
  testing::TempDir other;
  testing::WriteFile(other.path() / "Quillport", "not a folder");
  testing::ScopedEnv env("APPDATA", other.path().string());
  auto cfg = config::Load();
  auto server = Service::New(cfg, broker_, tci_);
  Error err = server->SaveSettings(Settings{false, 40001});
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(ErrInvalidPort));
  EXPECT_TRUE(server->Hub->IsTCIEnabled());
  EXPECT_FALSE(cfg->GetTCIServerEnabled());  // the in-memory value stays changed
}

TEST(IsClosedErrorTest, RecognisesOnlyAClosedListener) {
  EXPECT_FALSE(isClosedError(Error{}));
  EXPECT_TRUE(isClosedError(net::ErrClosed));
  EXPECT_TRUE(isClosedError(Error::Wrap("accept tcp :40001", net::ErrClosed)));
  // Only the very error counts, not a text that reads the same.
  EXPECT_FALSE(isClosedError(Error::New("accept tcp :40001: use of closed network connection")));
  EXPECT_FALSE(isClosedError(Error::New("accept tcp :40001: Too many open files")));
}

}  // namespace
}  // namespace quillport::server
