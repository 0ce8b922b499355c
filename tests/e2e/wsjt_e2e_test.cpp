// The real program between a console page and local WSJT-X software: the feed and the listener
// both switched on by config.json, driven through the control channel.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "internal/base/json.h"
#include "internal/net/testing/ports.h"
#include "internal/net/testing/ws_client.h"
#include "internal/service/wsjt/proto/proto.h"
#include "internal/service/wsjt/proto/testing/testbytes.h"
#include "internal/service/wsjt/proto/testing/udp_peer.h"
#include "tests/support/process.h"
#include "tests/support/seeded_folder.h"
#include "tests/support/support.h"

namespace quillport {
namespace {

using namespace proto::testing;

class WSJTProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SeedConfigFolder(
        appdata_.path() / "Quillport",
        {fmt::format(R"({{"tci_server_port":{},"wsjt_server_port":{},)"
                     R"("wsjt_server_log_contacts":true,"wsjt_client_enabled":true,)"
                     R"("wsjt_client_port":{}}})",
                     port_, listener_port_, application_.Port())});
  }
  std::map<std::string, std::string> env() const {
    return {{"APPDATA", appdata_.path().string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
  }
  // The next message on the control channel of the given type.
  static boost::json::value next(net::testing::WsClient& console, const std::string& type) {
    for (;;) {
      auto message = console.Read();
      if (!message.ok()) {
        ADD_FAILURE() << "waiting for " << type << ": " << message.error().Message();
        return {};
      }
      auto value = json::Parse(message.value().data);
      if (value.ok() && value.value().at("type").as_string() == type) return value.value();
    }
  }

  testing::TempDir appdata_;
  UdpPeer application_;  // a local WSJT-X-aware application, fed by Quillport
  UdpPeer wsjtx_;        // a local WSJT-X, heard by Quillport
  const std::uint16_t port_ = net::testing::FreePort();
  const std::uint16_t listener_port_ = FreeUdpPort();
};

TEST_F(WSJTProgramTest, FeedAndListenerBothRunAndReachTheConsole) {
  testing::Process program({QUILLPORT_BINARY}, env());
  ASSERT_TRUE(program.WaitForStderr(fmt::format("Quillport listening on :{}", port_)))
      << program.Stderr();
  EXPECT_TRUE(program.WaitForStderr(fmt::format("WSJT-X listener started on :{}", listener_port_)))
      << program.Stderr();

  auto console = net::testing::WsClient::Connect(port_, "/control");
  ASSERT_TRUE(console.ok()) << console.error().Message();
  auto& page = *console.value();
  next(page, "hello");
  ASSERT_FALSE(page.Send(R"({"type":"activate","site_name":"Remote","grid":"FN42"})"));
  next(page, "activated");

  // Console → feed → local application.
  ASSERT_FALSE(page.Send(R"({"type":"wsjt_heartbeat"})"));
  auto heartbeat = application_.Receive();
  ASSERT_TRUE(heartbeat);
  const Message hb = Split(heartbeat->bytes);
  EXPECT_EQ(hb.type, proto::kHeartbeat);
  EXPECT_EQ(hb.id, "QZX");
  ASSERT_FALSE(page.Send(
      R"({"type":"wsjt_decode","decode":{"snr":-12,"delta_time":0.2,"delta_freq":1500,"message":"CQ K1ABC FN42","mode":"FT8"}})"));
  auto decode = application_.Receive();
  ASSERT_TRUE(decode);
  const Message dec = Split(decode->bytes);
  EXPECT_EQ(dec.type, proto::kDecode);
  EXPECT_NE(std::string(dec.body.begin(), dec.body.end()).find("CQ K1ABC FN42"), std::string::npos);

  // Local application's Reply → console.
  const auto body =
      Cat({BE32(45000000), BE32(static_cast<std::uint32_t>(-7)), Hex("BFC0000000000000"),
           BE32(2100), Text("~"), Text("W9XYZ K1ABC -10"), Hex("01")});
  application_.ReplyTo(*heartbeat,
                       Cat({Hex("ADBCCBDA"), BE32(2), BE32(proto::kReply), Text("QZX"), body}));
  const auto reply = next(page, "wsjt_reply");
  EXPECT_EQ(reply.at("reply").at("message").as_string(), "W9XYZ K1ABC -10");

  // WSJT-X heartbeat → answered, then the session's grid as a Location.
  wsjtx_.SendTo(listener_port_, proto::EncodeHeartbeat("WSJT-X", 3, "2.6.1"));
  auto answer = wsjtx_.Receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(Split(answer->bytes).type, proto::kHeartbeat);
  EXPECT_EQ(Split(answer->bytes).id, "Quillport");
  auto location = wsjtx_.Receive();
  ASSERT_TRUE(location);
  const Message loc = Split(location->bytes);
  EXPECT_EQ(loc.type, proto::kLocation);
  EXPECT_EQ(FieldReader(loc.body).Text(), "GRID:FN42");

  // A contact logged in WSJT-X → console.
  proto::QSO qso;
  qso.Callsign = "W9XYZ";
  qso.Grid = "EN52";
  qso.Mode = "FT8";
  wsjtx_.SendTo(listener_port_, proto::EncodeQSOLogged("WSJT-X", 3, qso));
  const auto logged = next(page, "wsjt_qso_logged");
  EXPECT_EQ(logged.at("log_entry").at("callsign").as_string(), "W9XYZ");
}

}  // namespace
}  // namespace quillport
