// The listener heard from another computer on the LAN (a network namespace joined to this host
// by a veth pair): dropped unless the operator allows other computers.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>

#include "internal/service/wsjt/proto/proto.h"
#include "internal/service/wsjt/proto/testing/udp_peer.h"
#include "internal/service/wsjtserver/testing/listener_fixture.h"
#include "tests/support/peer_host.h"

namespace quillport::wsjtserver {
namespace {

namespace asio = boost::asio;
using proto::testing::UdpPeer;

class ListenerFromTheLANTest : public testing::ListenerFixture {};

TEST_F(ListenerFromTheLANTest, OtherComputersAreDroppedUntilAllowed) {
  std::string why;
  auto lan = quillport::testing::PeerHost::Create(why);
  if (!lan) GTEST_SKIP() << why;
  const std::uint16_t port = proto::testing::FreeUdpPort();
  cfg->SetWSJTServerPort(port);
  listener.Start();
  listener.BroadcastGrid("FN42");
  std::unique_ptr<UdpPeer> forger;
  lan->Run(
      [&] { forger = std::make_unique<UdpPeer>(asio::ip::udp::endpoint(asio::ip::udp::v4(), 0)); });
  const asio::ip::udp::endpoint listener_from_lan(asio::ip::make_address(lan->HostAddress()), port);
  const auto from_lan = [&](const proto::Bytes& datagram) {
    forger->SendTo(listener_from_lan, datagram);
  };

  // A forged heartbeat and contact: no Location, nothing for the console, one line.
  from_lan(proto::EncodeHeartbeat("WSJT-X", 3, "2.6.1"));
  proto::QSO forged;
  forged.Callsign = "FORGED";
  from_lan(proto::EncodeQSOLogged("WSJT-X", 3, forged));
  const std::string dropped = fmt::format(
      "WSJT-X listener: dropped 1 datagram(s) from other computers, the last from {}:{}; "
      "\"WSJT-X from Other Computers\" in the settings window lets them in",
      lan->PeerAddress(), forger->Port());
  EXPECT_TRUE(log.WaitForMessage(dropped));

  // This computer's WSJT-X is served all the while.
  UdpPeer local;
  expectServed(
      local, [&](const proto::Bytes& datagram) { local.SendTo(port, datagram); }, "LOCAL");

  // Allowed: the other computer is served too. Its earlier datagrams took the same path, so
  // had any been answered, those answers would come first.
  ASSERT_FALSE(listener.SaveAllowLAN(true));
  EXPECT_NE(quillport::testing::ReadFile(cfg->Path()).find("\"wsjt_server_allow_lan\": true"),
            std::string::npos);
  expectServed(*forger, from_lan, "REMOTE");
  EXPECT_FALSE(forger->Receive(std::chrono::milliseconds(0)));
  ASSERT_EQ(contacts.Got().size(), 2u);
  EXPECT_EQ(contactCallsign(0), "LOCAL");
  EXPECT_EQ(contactCallsign(1), "REMOTE");
  // The forged contact was counted but not worded: one line a minute at most.
  const auto messages = log.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), dropped), 1);

  // Not allowed again: the next grid waits for a heartbeat rather than go to the other computer,
  // the latest heard.
  ASSERT_FALSE(listener.SaveAllowLAN(false));
  listener.BroadcastGrid("FN43");
  EXPECT_EQ(log.Messages().back(), "WSJT-X AutoGrid queued: FN43 (waiting for heartbeat)");
  listener.Stop();
  EXPECT_FALSE(forger->Receive(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace quillport::wsjtserver
