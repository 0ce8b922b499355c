// The listener beside other consumers of its port, in a network namespace of the test's own
// (port 2237 and the routes are private to it), heard by a WSJT-X that sends to a group on the
// loopback interface or to 127.0.0.1.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/service/wsjt/proto/proto.h"
#include "internal/service/wsjt/proto/testing/udp_peer.h"
#include "internal/service/wsjtserver/testing/listener_fixture.h"
#include "tests/support/net_namespace.h"

namespace quillport::wsjtserver {
namespace {

using proto::testing::UdpPeer;
using quillport::testing::NetNamespace;
using quillport::testing::RouteSetup;

constexpr std::uint16_t kPort = 2237;
const std::string kStarted = "WSJT-X listener started on :2237";

// A namespace set up as `setup` says; nullptr where none can be made, with the reason in `why`.
std::unique_ptr<NetNamespace> makeNamespace(const RouteSetup& setup, std::string& why) {
  auto ns = NetNamespace::Create(why);
  if (!ns) return nullptr;
  for (const std::string& command : setup.ip_commands) {
    if (!ns->Ip(command)) throw std::runtime_error("ip " + command);
  }
  return ns;
}

class ListenerInNamespace : public testing::ListenerFixture {
 protected:
  void SetUp() override { cfg->SetWSJTServerPort(kPort); }
};

// The route setup, and where WSJT-X sends: a group or 127.0.0.1.
class ListenerBesideConsumersTest
    : public ListenerInNamespace,
      public ::testing::WithParamInterface<std::tuple<RouteSetup, std::string>> {};

TEST_P(ListenerBesideConsumersTest, HearsWSJTXWhileAnotherConsumerHoldsThePort) {
  const auto& [setup, destination] = GetParam();
  std::string why;
  auto ns = makeNamespace(setup, why);
  if (!ns) GTEST_SKIP() << why;
  const bool unicast = destination == "127.0.0.1";
  // Consumers of 239.255.0.1 on both sides of the listener: the port is shared whoever came
  // first. Beside a unicast WSJT-X they are bound to the group, as many are: of sockets bound
  // to the wildcard address, Linux hands a unicast datagram to one only, an IPv4 one first.
  const std::string group = unicast ? "239.255.0.1" : destination;
  const std::string consumer_address = unicast ? group : "0.0.0.0";
  std::unique_ptr<UdpPeer> before, after, wsjtx;
  ns->Run([&] {
    before = std::make_unique<UdpPeer>(group, kPort, consumer_address);
    listener.Start();
    after = std::make_unique<UdpPeer>(group, kPort, consumer_address);
    wsjtx = std::make_unique<UdpPeer>();
  });
  ASSERT_EQ(log.Messages(), std::vector<std::string>{kStarted});
  listener.BroadcastGrid("FN42");

  expectServed(*wsjtx, [&](const proto::Bytes& datagram) {
    if (unicast) {
      wsjtx->SendTo(kPort, datagram);
    } else {
      wsjtx->SendToGroup(destination, kPort, datagram);
    }
  });
  if (!unicast) {
    // Every consumer of the group had the same datagrams.
    for (UdpPeer* consumer : {before.get(), after.get()}) {
      EXPECT_EQ(next(*consumer).type, proto::kHeartbeat);
      EXPECT_EQ(next(*consumer).type, proto::kQSOLogged);
    }
  }
  listener.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    , ListenerBesideConsumersTest,
    ::testing::Combine(::testing::ValuesIn(quillport::testing::MulticastRouteSetups()),
                       ::testing::Values("224.0.0.1", "239.255.0.1", "127.0.0.1")),
    [](const auto& info) {
      return quillport::testing::CaseName(std::get<0>(info.param), std::get<1>(info.param));
    });

// With no other member on the machine, only the listener's own membership brings the group's
// datagrams in.
TEST_F(ListenerInNamespace, HearsEachGroupWithNoOtherMember) {
  std::string why;
  auto ns = NetNamespace::Create(why);
  if (!ns) GTEST_SKIP() << why;
  std::unique_ptr<UdpPeer> wsjtx;
  ns->Run([&] {
    listener.Start();
    wsjtx = std::make_unique<UdpPeer>();
  });
  listener.BroadcastGrid("FN42");
  for (const char* group : {"224.0.0.1", "239.255.0.1"}) {
    SCOPED_TRACE(group);
    expectServed(*wsjtx,
                 [&](const proto::Bytes& datagram) { wsjtx->SendToGroup(group, kPort, datagram); });
  }
  listener.Stop();
}

TEST_F(ListenerInNamespace, GroupsThatCannotBeJoinedAreLoggedOnceAndUnicastGoesOn) {
  std::string why;
  auto ns = NetNamespace::Create(why);
  if (!ns) GTEST_SKIP() << why;
  // A system that allows no memberships, as one without multicast refuses them.
  ASSERT_TRUE(ns->Sysctl("net.ipv4.igmp_max_memberships=0"));
  std::unique_ptr<UdpPeer> wsjtx;
  ns->Run([&] {
    listener.Start();
    wsjtx = std::make_unique<UdpPeer>();
  });
  const auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], kStarted);
  EXPECT_TRUE(messages[1].starts_with(
      "WSJT-X listener: multicast groups not joined on the loopback interface: 224.0.0.1 ("))
      << messages[1];
  EXPECT_NE(messages[1].find("), 239.255.0.1 ("), std::string::npos) << messages[1];
  EXPECT_TRUE(messages[1].ends_with("); hearing unicast only")) << messages[1];

  listener.BroadcastGrid("FN42");
  expectServed(*wsjtx, [&](const proto::Bytes& datagram) { wsjtx->SendTo(kPort, datagram); });
  EXPECT_EQ(log.Messages().size(), 3u);  // and the queued grid's line
  listener.Stop();
}

}  // namespace
}  // namespace quillport::wsjtserver
