// The control channel over real WebSockets on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/service/hub/hub.h"
#include "internal/service/server/testing/server_fixture.h"

namespace quillport::server {
namespace {

class ControlTest : public ServerFixture {
 protected:
  void SetUp() override { start(); }

  // Sends `message` and returns the next message received.
  std::string ask(net::testing::WsClient& client, const std::string& message) {
    EXPECT_FALSE(client.Send(message));
    return next(client);
  }
  // Proves that nothing was answered before: the next message is the answer to a probe.
  void expectNoAnswerBefore(net::testing::WsClient& client) {
    EXPECT_EQ(ask(client, R"({"type":"deactivate"})"), R"({"type":"deactivated"})");
  }
};

TEST_F(ControlTest, GreetingComesFirstOnTLSAndPlainAndWithAnAllowedOrigin) {
  std::vector<std::unique_ptr<net::testing::WsClient>> clients;
  clients.push_back(control(false));
  clients.push_back(control(true));
  clients.push_back(control(false, std::string(kConsoleOrigin)));
  for (auto& client : clients) {
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(next(*client), R"({"type":"hello","version":"0.7.0"})");
  }
  EXPECT_TRUE(logged("Control connection registered (total: 3)"));
}

TEST_F(ControlTest, RefusedOriginGets403AndIsNotRegistered) {
  net::testing::WsOptions options;
  options.origin = "https://elsewhere.example";
  net::testing::HttpReply refusal;
  auto client = net::testing::WsClient::Connect(port(), "/control", options, &refusal);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(refusal.status, 403u);
  EXPECT_EQ(refusal.body, "Forbidden\n");
  EXPECT_EQ(refusal.Header("Sec-Websocket-Version"), "13");
  EXPECT_TRUE(loggedPrefix(
      "Control upgrade failed: websocket: request origin not allowed (peer 127.0.0.1:"));

  auto plain = net::testing::Get(port(), "/control");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value().status, 400u);
  EXPECT_EQ(plain.value().body, "Bad Request\n");
  for (const auto& m : log_.Messages()) {
    EXPECT_EQ(m.rfind("Control connection registered", 0), std::string::npos) << m;
  }
}

TEST_F(ControlTest, OneActiveSessionAtATime) {
  auto a = greeted();
  auto b = greeted();
  EXPECT_EQ(ask(*a, R"({"type":"activate","site_name":"Remote One","grid":"JO62"})"),
            R"({"type":"activated"})");
  EXPECT_TRUE(logged("Activate request: site=Remote One grid=JO62"));
  EXPECT_EQ(ask(*b, R"({"type":"activate","site_name":"Other","grid":"FN31"})"),
            R"({"type":"error","message":"another session is already active"})");
  // The owner re-activates with a new grid: replaced and broadcast again.
  EXPECT_EQ(ask(*a, R"({"type":"activate","site_name":"Remote One","grid":"JO63"})"),
            R"({"type":"activated"})");
  EXPECT_EQ(server_->Hub->Grid(), "JO63");
  EXPECT_EQ(broker_.with([&] { return broker_.grids; }),
            (std::vector<std::string>{"JO62", "JO63"}));
  // A non-owner's deactivate is answered but changes nothing.
  EXPECT_EQ(ask(*b, R"({"type":"deactivate"})"), R"({"type":"deactivated"})");
  EXPECT_TRUE(server_->Hub->IsActive());

  // Closing the owner ends the session; then the other may activate.
  auto code = a->Close(1000);
  ASSERT_TRUE(code.ok()) << code.error().Message();
  EXPECT_EQ(code.value(), 1000);
  EXPECT_TRUE(logged("Control read error: websocket: close 1000"));
  EXPECT_TRUE(logged("Control connection unregistered (active was: true, remaining: 1)"));
  EXPECT_FALSE(server_->Hub->IsActive());
  EXPECT_EQ(ask(*b, R"({"type":"activate","site_name":"","grid":""})"), R"({"type":"activated"})");
}

TEST_F(ControlTest, BadMessagesAreLoggedUnansweredAndTheConnectionStays) {
  auto client = greeted();
  const struct {
    std::string message;
    std::string log_prefix;
  } cases[] = {
      {"not json", "Control parse error: "},
      {R"({"type":5})", "Control parse error: "},
      {R"([1,2])", "Control parse error: "},
      {R"({"type":"activate","site_name":5})", "activate parse error: "},
      {R"({"type":"wsjt_decode","decode":{"snr":"loud"}})", "wsjt_decode parse error: "},
      {R"({"type":"wsjt_status","status":[]})", "wsjt_status parse error: "},
      {R"({"type":"get_settings","service":7})", "get_settings parse error: "},
      {R"({"type":"save_settings","service":false})", "save_settings parse error: "},
      {R"({"type":"wsjt_logged_contact","adif":1})", "wsjt_logged_contact parse error: "},
      {R"({"site_name":"x"})", "Control unknown message type: "},
      {R"({"type":"hello"})", "Control unknown message type: hello"},
      {R"({"type":"Activate"})", "Control unknown message type: Activate"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(client->Send(c.message));
    expectNoAnswerBefore(*client);
    EXPECT_TRUE(loggedPrefix(c.log_prefix)) << c.message;
  }
  EXPECT_TRUE(logged("Control unknown message type: "));
  EXPECT_FALSE(server_->Hub->IsActive());
  EXPECT_TRUE(broker_.with([&] { return broker_.decodes.empty() && broker_.contacts.empty(); }));
}

TEST_F(ControlTest, APeersTextStaysOnOneLogLineEscapedAndCut) {
  auto client = greeted();
  const std::string forged = "Home\n2026/12/15 00:00:00 Session deactivated\r\x1b[2J\xc2\x9b";
  const std::string escaped = "Home\\n2026/12/15 00:00:00 Session deactivated\\r\\x1b[2J\\u009b";
  const std::string long_site(100'000, 's');
  const std::string cut = std::string(256, 's') + "... (100000 bytes in all)";
  EXPECT_EQ(
      ask(*client, R"({"type":"activate","site_name":")" + long_site + R"(","grid":"\u001b[31m"})"),
      R"({"type":"activated"})");
  EXPECT_EQ(
      ask(*client,
          R"({"type":"activate","site_name":"Home\n2026/12/15 00:00:00 Session deactivated\r\u001b[2J\u009b","grid":"FN31"})"),
      R"({"type":"activated"})");
  EXPECT_EQ(server_->Hub->SiteName(), forged);  // only the log is escaped
  ASSERT_FALSE(client->Send(R"({"type":"x\ny"})"));
  expectNoAnswerBefore(*client);

  EXPECT_TRUE(logged("Activate request: site=" + cut + " grid=\\x1b[31m"));
  EXPECT_TRUE(logged("Session activated: " + cut + " (grid: \\x1b[31m)"));
  EXPECT_TRUE(logged("Activate request: site=" + escaped + " grid=FN31"));
  EXPECT_TRUE(logged("Session activated: " + escaped + " (grid: FN31)"));
  EXPECT_TRUE(logged("Control unknown message type: x\\ny"));
  for (const std::string& line : log_.Lines()) {
    EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_LT(line.size(), 1000u);
  }
}

TEST_F(ControlTest, SettingsAnswersAndBothErrorForms) {
  auto client = greeted();
  EXPECT_EQ(ask(*client, R"({"type":"get_settings","service":"tci"})"),
            R"({"type":"settings","service":"tci","settings":{"enabled":true}})");
  EXPECT_EQ(ask(*client, R"({"type":"get_settings","service":"general"})"),
            R"({"type":"error","service":"general","message":"unknown service \"general\""})");
  // An empty error text is still written.
  EXPECT_EQ(ask(*client, R"({"type":"get_settings","service":"broken"})"),
            R"({"type":"error","service":"broken","message":""})");

  EXPECT_EQ(
      ask(*client, R"({"type":"save_settings","service":"tci","settings":{"enabled":false}})"),
      R"({"type":"settings_saved","service":"tci","settings":{"enabled":false}})");
  EXPECT_FALSE(server_->Hub->IsTCIEnabled());
  EXPECT_EQ(ask(*client, R"({"type":"save_settings","service":"tci","Settings":{"Enabled":true}})"),
            R"({"type":"settings_saved","service":"tci","settings":{"enabled":true}})");

  // Without "settings" the broker gets empty text and its decoder refuses it.
  const std::string missing = ask(*client, R"({"type":"save_settings","service":"tci"})");
  EXPECT_EQ(missing.rfind(R"({"type":"error","service":"tci","message":")", 0), 0u) << missing;
  EXPECT_NE(missing, R"({"type":"error","service":"tci","message":""})");
  EXPECT_TRUE(server_->Hub->IsTCIEnabled());
  ASSERT_FALSE(client->Send(R"({"type":"save_settings","service":"tci","settings":null})"));
  EXPECT_EQ(next(*client),
            R"({"type":"settings_saved","service":"tci","settings":{"enabled":false}})");
  EXPECT_EQ(broker_.with([&] { return broker_.saved_raw; }),
            (std::vector<std::string>{R"({"enabled":false})", R"({"Enabled":true})", "", "null"}));
}

TEST_F(ControlTest, WSJTMessagesReachTheBrokerFromAnyConnection) {
  auto active = greeted();
  auto other = greeted();
  EXPECT_EQ(ask(*active, R"({"type":"activate","site_name":"S","grid":"JO62"})"),
            R"({"type":"activated"})");
  ASSERT_FALSE(
      other->Send(R"({"type":"wsjt_decode","decode":{"snr":-12,"delta_time":0.3,"delta_freq":1500,)"
                  R"("message":"CQ DL1ABC JO62","mode":"~"}})"));
  ASSERT_FALSE(other->Send(R"({"type":"wsjt_status","status":{"freq":14074000,"mode":"FT8"}})"));
  ASSERT_FALSE(other->Send(R"({"type":"wsjt_heartbeat"})"));
  ASSERT_FALSE(other->Send(
      R"({"type":"wsjt_logged_contact","log_entry":{"callsign":"DL1ABC","frequency":14074000},)"
      R"("adif":"<call:6>DL1ABC <eor>"})"));
  expectNoAnswerBefore(*other);

  broker_.with([&] {
    EXPECT_EQ(broker_.decodes.size(), 1u);
    if (!broker_.decodes.empty()) {
      EXPECT_EQ(broker_.decodes[0].SNR, -12);
      EXPECT_EQ(broker_.decodes[0].DeltaFreq, 1500u);
      EXPECT_EQ(broker_.decodes[0].Message, "CQ DL1ABC JO62");
    }
    EXPECT_EQ(broker_.statuses.size(), 1u);
    if (!broker_.statuses.empty()) {
      EXPECT_EQ(broker_.statuses[0].Freq, 14074000u);
    }
    EXPECT_EQ(broker_.heartbeats, 1);
    EXPECT_EQ(broker_.contacts.size(), 1u);
    if (!broker_.contacts.empty()) {
      EXPECT_EQ(broker_.contacts[0].first.Callsign, "DL1ABC");
      EXPECT_EQ(broker_.contacts[0].second, "<call:6>DL1ABC <eor>");
    }
    return 0;
  });
}

TEST_F(ControlTest, PushedEventsAndAnswersArriveWhole) {
  auto client = greeted();
  EXPECT_EQ(ask(*client, R"({"type":"activate","site_name":"S","grid":"JO62"})"),
            R"({"type":"activated"})");
  constexpr int kEvents = 300, kRequests = 100;
  const std::string event_id(16, 'a');
  std::thread pusher([&] {
    for (int i = 0; i < kEvents; ++i) {
      server_->Hub->SendToActiveControl(hub::ClientEvent{"client_connected", event_id, "tci"});
    }
  });
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_FALSE(client->Send(R"({"type":"get_settings","service":"tci"})"));
  }
  int events = 0, answers = 0;
  while (events + answers < kEvents + kRequests) {
    const std::string m = next(*client);
    if (m == R"({"type":"client_connected","id":"aaaaaaaaaaaaaaaa","kind":"tci"})") {
      ++events;
    } else if (m == R"({"type":"settings","service":"tci","settings":{"enabled":true}})") {
      ++answers;
    } else {
      ADD_FAILURE() << "unexpected message: " << m;
      break;
    }
  }
  pusher.join();
  EXPECT_EQ(events, kEvents);
  EXPECT_EQ(answers, kRequests);
}

TEST_F(ControlTest, PingsAreAnsweredOnTheControlChannel) {
  auto client = greeted();
  ASSERT_FALSE(client->Ping("p1"));
  expectNoAnswerBefore(*client);
  EXPECT_EQ(client->Pongs(), std::vector<std::string>{"p1"});
}

}  // namespace
}  // namespace quillport::server
