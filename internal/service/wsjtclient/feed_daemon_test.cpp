// The feed against an independent WSJT-X UDP server: udp_daemon from Debian's wsjtx package,
// which prints what it understood of every datagram; on unicast, and on a multicast group
// beside other consumers in a network namespace of the test's own.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/json.h"
#include "internal/service/wsjt/proto/testing/sink_recorder.h"
#include "internal/service/wsjt/proto/testing/testbytes.h"
#include "internal/service/wsjt/proto/testing/udp_peer.h"
#include "internal/service/wsjtclient/wsjtclient.h"
#include "tests/support/net_namespace.h"
#include "tests/support/process.h"
#include "tests/support/support.h"

namespace quillport::wsjtclient {
namespace {

using namespace std::chrono;
using proto::testing::BE32;
using proto::testing::Cat;
using proto::testing::Hex;
using proto::testing::Split;
using proto::testing::Text;
using proto::testing::UdpPeer;

std::string findInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// The command line that runs udp_daemon (`exe`) with `args`, everything it prints (on standard
// output and standard error) collected as the standard error of a quillport::testing::Process.
std::vector<std::string> daemonCommand(const std::string& exe, const std::string& args) {
  return {"/bin/sh", "-c", "exec " + exe + " " + args + " 1>&2"};
}

// Heartbeats from a throw-away sender until the daemon answers one: then it is listening.
bool waitUntilListening(std::uint16_t port) {
  UdpPeer probe;
  const auto heartbeat =
      Cat({Hex("ADBCCBDA 00000003 00000000"), Text("probe"), BE32(3), Text("1.0.0"), Text("")});
  return quillport::testing::WaitUntil(
      [&] {
        probe.SendTo(port, heartbeat);
        return probe.Receive(milliseconds(100)).has_value();
      },
      seconds(20), milliseconds(0));
}

TEST(FeedWithUdpDaemonTest, DaemonUnderstandsEveryDatagram) {
  const std::string exe = findInPath("udp_daemon");
  ASSERT_FALSE(exe.empty()) << "udp_daemon not found: install Debian's wsjtx package";

  const std::uint16_t port = proto::testing::FreeUdpPort();
  quillport::testing::Process daemon(daemonCommand(exe, "-p " + std::to_string(port)), {});
  ASSERT_TRUE(waitUntilListening(port)) << daemon.Stderr();

  quillport::testing::TempDir dir;
  quillport::testing::ScopedEnv appdata("APPDATA", dir.path().string());
  quillport::testing::LogRecorder log;
  auto cfg = config::Load();
  cfg->SetWSJTClientEnabled(true);
  cfg->SetWSJTClientHost("127.0.0.1");
  cfg->SetWSJTClientPort(port);
  Service feed(cfg);
  feed.Start();

  feed.SendHeartbeat();
  EXPECT_TRUE(daemon.WaitForStderr("Discovered WSJT-X instance: QZX(")) << daemon.Stderr();
  EXPECT_TRUE(daemon.WaitForStderr(") v1.0.0")) << daemon.Stderr();

  proto::Status status;
  status.Freq = 14074000;
  status.Mode = "FT8";
  status.DXCall = "K1ABC";
  status.DECall = "W9XYZ";
  status.DEGrid = "EN52";
  status.TRPeriod = 15;
  feed.SendStatus(status);
  EXPECT_TRUE(daemon.WaitForStderr("): Dial frequency changed to 14074000")) << daemon.Stderr();
  EXPECT_TRUE(daemon.WaitForStderr("): Mode changed to FT8")) << daemon.Stderr();

  feed.SendDecode(proto::Decode{-12, 0.5, 1500, "CQ K1ABC FN42", "FT8"});
  EXPECT_TRUE(daemon.WaitForStderr("): Decoded CQ K1ABC FN42")) << daemon.Stderr();
  EXPECT_TRUE(daemon.WaitForStderr("snr: -12 Dt: 0.5 Df: 1500 mode: \"~\"")) << daemon.Stderr();

  LogEntry entry;
  entry.LoggedAt = "2024-03-09T20:04:30.25+02:00";
  entry.Callsign = "K1ABC";
  entry.Grid = "FN42";
  entry.Frequency = 14074000;
  entry.Mode = "FT8";
  entry.RSTSent = "-10";
  entry.RSTReceived = "-12";
  entry.MyCallsign = "W9XYZ";
  entry.MyGrid = "EN52";
  feed.SendLoggedContact(entry, "<call:5>K1ABC<gridsquare:4>FN42<eor>");
  EXPECT_TRUE(daemon.WaitForStderr("): Logged K1ABC grid: FN42 ")) << daemon.Stderr();
  EXPECT_TRUE(daemon.WaitForStderr(" freq: 14074000 time_off: 2024-03-09 18:04:30.25 "))
      << daemon.Stderr();
  EXPECT_TRUE(daemon.WaitForStderr(" my_call: W9XYZ my_grid: EN52 ")) << daemon.Stderr();
  EXPECT_TRUE(daemon.WaitForStderr(
      "<adif_ver:5>3.1.4<programid:3>QZX<EOH><call:5>K1ABC<gridsquare:4>FN42<eor>"))
      << daemon.Stderr();

  EXPECT_EQ(daemon.Stderr().find("Unrecognized"), std::string::npos) << daemon.Stderr();
  EXPECT_EQ(daemon.Stderr().find("Invalid"), std::string::npos) << daemon.Stderr();
  feed.Stop();
  // Nothing that the daemon sends back (its heartbeat, a Replay request) is logged.
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"WSJT-X client sending to 127.0.0.1:" + std::to_string(port),
                                      "WSJT-X client stopped"}));
}

// Where the consoles' datagrams go in a namespace of the test's own: WSJT-X's port, on a group.
class FeedToGroupTest
    : public ::testing::TestWithParam<std::tuple<quillport::testing::RouteSetup, std::string>> {
 protected:
  static constexpr std::uint16_t kPort = 2237;

  // A Reply to the decode "CQ K1ABC FN42", answering with `message`.
  static proto::testing::ByteVec reply(const std::string& message) {
    return Cat({Hex("ADBCCBDA"), BE32(2), BE32(proto::kReply), Text("QZX"), BE32(45000000),
                BE32(static_cast<std::uint32_t>(-7)), Hex("BFC0000000000000"), BE32(2100),
                Text("~"), Text(message), Hex("00")});
  }
};

TEST_P(FeedToGroupTest, EveryConsumerGetsEveryDatagramAndAnyMayReply) {
  const auto& [setup, group] = GetParam();
  const std::string exe = findInPath("udp_daemon");
  ASSERT_FALSE(exe.empty()) << "udp_daemon not found: install Debian's wsjtx package";
  std::string why;
  auto ns = quillport::testing::NetNamespace::Create(why);
  if (!ns) GTEST_SKIP() << why;
  for (const std::string& command : setup.ip_commands) ASSERT_TRUE(ns->Ip(command)) << command;

  const std::vector<std::string> daemon_argv =
      ns->Command(daemonCommand(exe, "-p " + std::to_string(kPort) + " -g " + group + " -i lo"));
  quillport::testing::Process first(daemon_argv, {});
  quillport::testing::Process second(daemon_argv, {});
  // Both listen once both have seen a heartbeat sent to the group.
  std::unique_ptr<UdpPeer> probe;
  ns->Run([&] { probe = std::make_unique<UdpPeer>(); });
  const auto heartbeat =
      Cat({Hex("ADBCCBDA 00000003 00000000"), Text("probe"), BE32(3), Text("1.0.0"), Text("")});
  const std::string discovered = "Discovered WSJT-X instance: probe(";
  const auto seen = [&](quillport::testing::Process& daemon) {
    return daemon.Stderr().find(discovered) != std::string::npos;
  };
  quillport::testing::WaitUntil(
      [&] {
        probe->SendToGroup(group, kPort, heartbeat);
        first.WaitForStderr(discovered, milliseconds(100));
        return seen(first) && seen(second);
      },
      seconds(20), milliseconds(0));
  ASSERT_TRUE(seen(first)) << first.Stderr();
  ASSERT_TRUE(seen(second)) << second.Stderr();

  quillport::testing::TempDir dir;
  quillport::testing::ScopedEnv appdata("APPDATA", dir.path().string());
  quillport::testing::LogRecorder log;
  proto::testing::SinkRecorder replies;
  auto cfg = config::Load();
  cfg->SetWSJTClientEnabled(true);
  cfg->SetWSJTClientHost(group);
  cfg->SetWSJTClientPort(kPort);
  Service feed(cfg);
  feed.SetReplySink(replies.Fn());
  // Two more consumers that answer, as a logger or an alerting tool would.
  std::unique_ptr<UdpPeer> logger, alerter;
  ns->Run([&] {
    logger = std::make_unique<UdpPeer>(group, kPort, "0.0.0.0");
    alerter = std::make_unique<UdpPeer>(group, kPort, "0.0.0.0");
    feed.Start();
  });
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"WSJT-X client sending to " + group + ":" +
                                                     std::to_string(kPort)});

  proto::Status status;
  status.Freq = 14074000;
  status.Mode = "FT8";
  feed.SendStatus(status);
  feed.SendDecode(proto::Decode{-12, 0.5, 1500, "CQ K1ABC FN42", "FT8"});
  for (quillport::testing::Process* daemon : {&first, &second}) {
    EXPECT_TRUE(daemon->WaitForStderr("QZX(127.0.0.1): Dial frequency changed to 14074000"))
        << daemon->Stderr();
    EXPECT_TRUE(daemon->WaitForStderr("QZX(127.0.0.1): Decoded CQ K1ABC FN42")) << daemon->Stderr();
  }

  // Each answering consumer replies to the decode from its own address.
  for (auto& [consumer, message] :
       {std::pair{logger.get(), "K1ABC W9XYZ EN52"}, std::pair{alerter.get(), "K1ABC W9XYZ -10"}}) {
    std::optional<proto::testing::Datagram> decode;
    while ((decode = consumer->Receive()) && Split(decode->bytes).type != proto::kDecode) {
    }
    ASSERT_TRUE(decode) << "no decode reached a consumer";
    consumer->ReplyTo(*decode, reply(message));
  }
  ASSERT_TRUE(replies.WaitForCount(2));
  std::vector<std::string> got;
  for (const auto& r : replies.Got()) {
    auto value = json::Parse(r.value());
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(value.value().at("type").as_string(), "wsjt_reply");
    got.emplace_back(value.value().at("reply").at("message").as_string());
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"K1ABC W9XYZ -10", "K1ABC W9XYZ EN52"}));
  feed.Stop();
  EXPECT_EQ(log.Messages().size(), 2u) << log.Messages().back();
}

INSTANTIATE_TEST_SUITE_P(
    , FeedToGroupTest,
    ::testing::Combine(::testing::ValuesIn(quillport::testing::MulticastRouteSetups()),
                       ::testing::Values("224.0.0.1", "239.255.0.1")),
    [](const auto& info) {
      return quillport::testing::CaseName(std::get<0>(info.param), std::get<1>(info.param));
    });

}  // namespace
}  // namespace quillport::wsjtclient
