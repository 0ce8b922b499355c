// The real program in a network namespace of the test's own, where WSJT-X's port 2237 and the
// console's port 40001 are private: its listener beside another consumer of 2237 hears a WSJT-X
// that sends to a group, and its feed, switched on from the console, sends to a group whose
// members' replies reach the console.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/base/json.h"
#include "internal/net/testing/ws_client.h"
#include "internal/service/wsjt/proto/proto.h"
#include "internal/service/wsjt/proto/testing/testbytes.h"
#include "internal/service/wsjt/proto/testing/udp_peer.h"
#include "tests/support/net_namespace.h"
#include "tests/support/process.h"
#include "tests/support/seeded_folder.h"
#include "tests/support/support.h"

namespace quillport {
namespace {

using namespace proto::testing;
using net::testing::WsClient;

constexpr std::uint16_t kWSJTXPort = 2237;

// The next message on the control channel of the given type.
boost::json::value next(WsClient& console, const std::string& type) {
  for (;;) {
    auto message = console.Read();
    if (!message.ok()) {
      ADD_FAILURE() << "waiting for " << type << ": " << message.error().Message();
      return boost::json::object{};
    }
    auto value = json::Parse(message.value().data);
    if (value.ok() && value.value().at("type").as_string() == type) return value.value();
  }
}

// The next datagram of `type` that `peer` receives, skipping others.
std::optional<Datagram> nextOfType(UdpPeer& peer, std::uint32_t type) {
  std::optional<Datagram> d;
  while ((d = peer.Receive()) && Split(d->bytes).type != type) {
  }
  return d;
}

TEST(WSJTMulticastProgramTest, ListenerAndFeedOnGroupsBesideOtherConsumers) {
  std::string why;
  auto ns = testing::NetNamespace::Create(why);
  if (!ns) GTEST_SKIP() << why;
  testing::TempDir appdata;
  testing::SeedConfigFolder(appdata.path() / "Quillport", {R"({"wsjt_server_log_contacts":true})"});
  testing::Process program(
      ns->Command({QUILLPORT_BINARY}),
      {{"APPDATA", appdata.path().string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  ASSERT_TRUE(program.WaitForStderr("Quillport listening on :40001")) << program.Stderr();
  ASSERT_TRUE(program.WaitForStderr("WSJT-X listener started on :2237")) << program.Stderr();

  std::unique_ptr<WsClient> console;
  std::unique_ptr<UdpPeer> wsjtx, mapper, logger;
  ns->Run([&] {
    auto page = WsClient::Connect(40001, "/control");
    if (page.ok()) console = std::move(page.value());
    wsjtx = std::make_unique<UdpPeer>();
    // A grid mapper started after Quillport, on WSJT-X's port and group.
    mapper = std::make_unique<UdpPeer>("224.0.0.1", kWSJTXPort, "0.0.0.0");
    // A logger that listens to the feed's group.
    logger = std::make_unique<UdpPeer>("239.255.0.1", kWSJTXPort, "0.0.0.0");
  });
  ASSERT_NE(console, nullptr);
  next(*console, "hello");
  ASSERT_FALSE(console->Send(R"({"type":"activate","site_name":"Remote","grid":"FN42"})"));
  next(*console, "activated");

  // WSJT-X on 224.0.0.1: answered at its own address with the grid, its contact logged.
  wsjtx->SendToGroup("224.0.0.1", kWSJTXPort, proto::EncodeHeartbeat("WSJT-X", 3, "2.6.1"));
  auto answer = wsjtx->Receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(Split(answer->bytes).id, "Quillport");
  auto location = wsjtx->Receive();
  ASSERT_TRUE(location);
  EXPECT_EQ(FieldReader(Split(location->bytes).body).Text(), "GRID:FN42");
  proto::QSO qso;
  qso.Callsign = "W9XYZ";
  wsjtx->SendToGroup("224.0.0.1", kWSJTXPort, proto::EncodeQSOLogged("WSJT-X", 3, qso));
  EXPECT_EQ(next(*console, "wsjt_qso_logged").at("log_entry").at("callsign").as_string(), "W9XYZ");
  EXPECT_TRUE(nextOfType(*mapper, proto::kQSOLogged)) << "the other consumer missed the contact";

  // The feed on 239.255.0.1, switched on from the console: the listener goes off.
  ASSERT_FALSE(console->Send(
      R"({"type":"save_settings","service":"wsjtclient","settings":{"enabled":true,"host":"239.255.0.1","port":2237}})"));
  const auto saved = next(*console, "settings_saved");
  EXPECT_EQ(saved.at("settings").at("host").as_string(), "239.255.0.1");
  EXPECT_TRUE(program.WaitForStderr("WSJT-X listener stopped")) << program.Stderr();
  EXPECT_TRUE(program.WaitForStderr("WSJT-X client sending to 239.255.0.1:2237"))
      << program.Stderr();

  ASSERT_FALSE(console->Send(
      R"({"type":"wsjt_decode","decode":{"snr":-12,"delta_time":0.2,"delta_freq":1500,"message":"CQ K1ABC FN42","mode":"FT8"}})"));
  auto decode = nextOfType(*logger, proto::kDecode);
  ASSERT_TRUE(decode) << "no decode reached the logger";
  const auto body =
      Cat({BE32(45000000), BE32(static_cast<std::uint32_t>(-7)), Hex("BFC0000000000000"),
           BE32(2100), Text("~"), Text("K1ABC W9XYZ EN52"), Hex("00")});
  logger->ReplyTo(*decode, Cat({Hex("ADBCCBDA"), BE32(2), BE32(proto::kReply), Text("QZX"), body}));
  EXPECT_EQ(next(*console, "wsjt_reply").at("reply").at("message").as_string(), "K1ABC W9XYZ EN52");

  // A feed that cannot start tells the console why.
  ASSERT_FALSE(console->Send(
      R"({"type":"save_settings","service":"wsjtclient","settings":{"enabled":true,"host":"ff02::1","port":2237}})"));
  const auto refused = next(*console, "error");
  EXPECT_EQ(refused.at("service").as_string(), "wsjtclient");
  const std::string cause = "dial ff02::1:2237 failed: only IPv4 multicast groups are supported";
  EXPECT_EQ(refused.at("message").as_string(),
            "saved, but the WSJT-X feed could not start: " + cause);
  EXPECT_TRUE(program.WaitForStderr("WSJT-X client: " + cause)) << program.Stderr();
}

}  // namespace
}  // namespace quillport
