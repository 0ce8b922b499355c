// The feed against an independent WSJT-X UDP server: udp_daemon from Debian's wsjtx package,
// which prints what it understood of every datagram; on unicast, and on a multicast group
// beside other consumers in a network namespace of the test's own.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/base/json.h"
#include "internal/service/wsjt/proto/testing/sink_recorder.h"
#include "internal/service/wsjt/proto/testing/testbytes.h"
#include "internal/service/wsjt/proto/testing/udp_peer.h"
#include "internal/service/wsjtclient/wsjtclient.h"
#include "tests/support/net_namespace.h"
#include "tests/support/support.h"

extern char** environ;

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

// udp_daemon run by `argv`, its standard output and error collected in one text.
class UdpDaemon {
 public:
  explicit UdpDaemon(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start udp_daemon");
    }
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
      ::close(fd);
    });
  }

  ~UdpDaemon() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reader_.join();
  }

  bool WaitFor(const std::string& text, milliseconds timeout = seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout,
                             [&] { return output_.find(text) != std::string::npos; });
  }

  std::string Output() {
    std::lock_guard lock(mu_);
    return output_;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string output_;
};

// Heartbeats from a throw-away sender until the daemon answers one: then it is listening.
bool waitUntilListening(std::uint16_t port) {
  UdpPeer probe;
  const auto heartbeat =
      Cat({Hex("ADBCCBDA 00000003 00000000"), Text("probe"), BE32(3), Text("1.0.0"), Text("")});
  for (const auto deadline = steady_clock::now() + seconds(20); steady_clock::now() < deadline;) {
    probe.SendTo(port, heartbeat);
    if (probe.Receive(milliseconds(100))) return true;
  }
  return false;
}

TEST(FeedWithUdpDaemonTest, DaemonUnderstandsEveryDatagram) {
  const std::string exe = findInPath("udp_daemon");
  ASSERT_FALSE(exe.empty()) << "udp_daemon not found: install Debian's wsjtx package";

  const std::uint16_t port = proto::testing::FreeUdpPort();
  UdpDaemon daemon({exe, "-p", std::to_string(port)});
  ASSERT_TRUE(waitUntilListening(port)) << daemon.Output();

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
  EXPECT_TRUE(daemon.WaitFor("Discovered WSJT-X instance: QZX(")) << daemon.Output();
  EXPECT_TRUE(daemon.WaitFor(") v1.0.0")) << daemon.Output();

  proto::Status status;
  status.Freq = 14074000;
  status.Mode = "FT8";
  status.DXCall = "K1ABC";
  status.DECall = "W9XYZ";
  status.DEGrid = "EN52";
  status.TRPeriod = 15;
  feed.SendStatus(status);
  EXPECT_TRUE(daemon.WaitFor("): Dial frequency changed to 14074000")) << daemon.Output();
  EXPECT_TRUE(daemon.WaitFor("): Mode changed to FT8")) << daemon.Output();

  feed.SendDecode(proto::Decode{-12, 0.5, 1500, "CQ K1ABC FN42", "FT8"});
  EXPECT_TRUE(daemon.WaitFor("): Decoded CQ K1ABC FN42")) << daemon.Output();
  EXPECT_TRUE(daemon.WaitFor("snr: -12 Dt: 0.5 Df: 1500 mode: \"~\"")) << daemon.Output();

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
  EXPECT_TRUE(daemon.WaitFor("): Logged K1ABC grid: FN42 ")) << daemon.Output();
  EXPECT_TRUE(daemon.WaitFor(" freq: 14074000 time_off: 2024-03-09 18:04:30.25 "))
      << daemon.Output();
  EXPECT_TRUE(daemon.WaitFor(" my_call: W9XYZ my_grid: EN52 ")) << daemon.Output();
  EXPECT_TRUE(
      daemon.WaitFor("<adif_ver:5>3.1.4<programid:3>QZX<EOH><call:5>K1ABC<gridsquare:4>FN42<eor>"))
      << daemon.Output();

  EXPECT_EQ(daemon.Output().find("Unrecognized"), std::string::npos) << daemon.Output();
  EXPECT_EQ(daemon.Output().find("Invalid"), std::string::npos) << daemon.Output();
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
      ns->Command({exe, "-p", std::to_string(kPort), "-g", group, "-i", "lo"});
  UdpDaemon first(daemon_argv);
  UdpDaemon second(daemon_argv);
  // Both listen once both have seen a heartbeat sent to the group.
  std::unique_ptr<UdpPeer> probe;
  ns->Run([&] { probe = std::make_unique<UdpPeer>(); });
  const auto heartbeat =
      Cat({Hex("ADBCCBDA 00000003 00000000"), Text("probe"), BE32(3), Text("1.0.0"), Text("")});
  const std::string discovered = "Discovered WSJT-X instance: probe(";
  for (const auto deadline = steady_clock::now() + seconds(20);
       steady_clock::now() < deadline &&
       !(first.WaitFor(discovered, 0ms) && second.WaitFor(discovered, 0ms));) {
    probe->SendToGroup(group, kPort, heartbeat);
    first.WaitFor(discovered, milliseconds(100));
  }
  ASSERT_TRUE(first.WaitFor(discovered, 0ms)) << first.Output();
  ASSERT_TRUE(second.WaitFor(discovered, 0ms)) << second.Output();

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
  for (UdpDaemon* daemon : {&first, &second}) {
    EXPECT_TRUE(daemon->WaitFor("QZX(127.0.0.1): Dial frequency changed to 14074000"))
        << daemon->Output();
    EXPECT_TRUE(daemon->WaitFor("QZX(127.0.0.1): Decoded CQ K1ABC FN42")) << daemon->Output();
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
