// The real program against broken and hostile peers: oversized frames on every route, close
// frames left hanging, and a console page that stops reading. Each costs only its own
// connection; the program and its session go on.

#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "internal/base/json.h"
#include "internal/net/testing/frames.h"
#include "internal/net/testing/ports.h"
#include "internal/net/testing/ws_client.h"
#include "internal/service/wsjt/proto/proto.h"
#include "internal/service/wsjt/proto/testing/udp_peer.h"
#include "tests/support/peer_host.h"
#include "tests/support/process.h"
#include "tests/support/seeded_folder.h"
#include "tests/support/support.h"

namespace quillport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using net::testing::RawConn;
using net::testing::WsClient;

constexpr char kConsoleOrigin[] = "https://console.example";

// A sanitizer's shadow memory multiplies what each byte costs; the tight bound is for real builds.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr long kResidentGrowthKiB = 256 * 1024;
#else
constexpr long kResidentGrowthKiB = 32 * 1024;
#endif

class PeerLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // The program with contact logging on, and with `more` settings (",\"key\":value").
  void start(const std::string& more = "") {
    testing::SeedConfigFolder(appdata_.path() / "Quillport",
                              {fmt::format(R"({{"tci_server_port":{},"wsjt_server_port":{},)"
                                           R"("wsjt_server_log_contacts":true{}}})",
                                           port_, listener_port_, more),
                               {kConsoleOrigin}});
    program_ = std::make_unique<testing::Process>(
        std::vector<std::string>{QUILLPORT_BINARY},
        std::map<std::string, std::string>{
            {"APPDATA", appdata_.path().string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    ASSERT_TRUE(program_->WaitForStderr(fmt::format("Quillport listening on :{}", port_)))
        << program_->Stderr();
  }

  // A console page: greeted, and with the session active when `activate`.
  std::unique_ptr<WsClient> console(bool activate = true) {
    auto page = WsClient::Connect(port_, "/control");
    EXPECT_TRUE(page.ok()) << page.error().Message();
    if (!page.ok()) return nullptr;
    EXPECT_EQ(next(*page.value(), "hello").at("version").as_string(), "0.7.0");
    if (activate) {
      EXPECT_FALSE(page.value()->Send(R"({"type":"activate","site_name":"Site","grid":"JO62"})"));
      next(*page.value(), "activated");
    }
    return std::move(page.value());
  }

  // The next control message of `type`, skipping others.
  static boost::json::value next(WsClient& page, const std::string& type) {
    for (;;) {
      auto message = page.Read();
      if (!message.ok()) {
        ADD_FAILURE() << "waiting for " << type << ": " << message.error().Message();
        return boost::json::object{};
      }
      auto value = json::Parse(message.value().data);
      if (value.ok() && value.value().at("type").as_string() == type) return value.value();
    }
  }

  // A raw connection from `host` (with `origin`, if any) upgraded on `path`.
  std::unique_ptr<RawConn> upgraded(const std::string& path, bool tls = false,
                                    const std::string& host = "127.0.0.1",
                                    const std::string& origin = {}) {
    auto conn = RawConn::Connect(port_, tls, 10s, host);
    EXPECT_TRUE(conn.ok()) << conn.error().Message();
    if (!conn.ok()) return nullptr;
    EXPECT_FALSE(conn.value()->Write(net::testing::UpgradeRequest(path, origin)));
    auto reply = conn.value()->ReadReply();
    EXPECT_TRUE(reply.ok() && reply.value().status == 101u)
        << path << ": " << (reply.ok() ? std::to_string(reply.value().status) : "no reply");
    return std::move(conn.value());
  }

  // A TCI application on the computer `lan`, connected to "/"; nullptr when refused.
  std::unique_ptr<WsClient> lanTCI(const testing::PeerHost& lan) {
    std::unique_ptr<WsClient> tci;
    lan.Run([&] {
      net::testing::WsOptions options;
      options.host = lan.HostAddress();
      auto connected = WsClient::Connect(port_, "/", options);
      if (connected.ok()) tci = std::move(connected.value());
    });
    return tci;
  }

  // The console's relay for the client `id`.
  std::unique_ptr<WsClient> relayFor(const std::string& id) {
    net::testing::WsOptions options;
    options.origin = kConsoleOrigin;
    auto relay = WsClient::Connect(port_, "/client/" + id, options);
    EXPECT_TRUE(relay.ok()) << relay.error().Message();
    return relay.ok() ? std::move(relay.value()) : nullptr;
  }

  // `text` sent by a TCI application arrives at its relay.
  static void expectRelayed(WsClient& tci, WsClient& relay, const std::string& text) {
    ASSERT_FALSE(tci.Send(text));
    auto relayed = relay.Read();
    ASSERT_TRUE(relayed.ok()) << relayed.error().Message();
    EXPECT_EQ(relayed.value().data, text);
  }

  void expectAliveAndGreeting() {
    EXPECT_FALSE(program_->Wait(0ms)) << program_->Stderr();
    auto page = console(false);
    ASSERT_NE(page, nullptr);
  }

  // The first log message that starts with `prefix`, without its time stamp.
  std::string lineWith(const std::string& prefix) const {
    const std::string err = program_->Stderr();
    const std::size_t at = err.find(" " + prefix);
    if (at == std::string::npos) return {};
    return err.substr(at + 1, err.find('\n', at) - at - 1);
  }

  long residentKiB() const {
    std::ifstream status(fmt::format("/proc/{}/status", program_->pid()));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
  }

  testing::TempDir appdata_;
  const std::uint16_t port_ = net::testing::FreePort();
  const std::uint16_t listener_port_ = proto::testing::FreeUdpPort();
  std::unique_ptr<testing::Process> program_;
};

TEST_F(PeerLimitsTest, OversizedFrameHeaderOnEveryRouteEndsOnlyThatConnection) {
  auto page = console();
  ASSERT_NE(page, nullptr);
  const struct {
    std::string route;
    std::uint64_t announced;
    std::size_t limit;
  } cases[] = {
      {"/control", std::uint64_t{1} << 40, 1 << 20},
      {"/", std::uint64_t{0x7fffffffffffffff}, 16 << 20},
      {"/client/", std::uint64_t{64} << 30, 16 << 20},
  };
  for (const auto& c : cases) {
    std::string path = c.route;
    std::unique_ptr<WsClient> tci;
    if (c.route == "/client/") {
      // A relay pairs with a TCI application that the console has heard of.
      tci = std::move(WsClient::Connect(port_, "/").value());
      path += next(*page, "client_connected").at("id").as_string().c_str();
    }
    auto conn = upgraded(path);
    ASSERT_NE(conn, nullptr);
    if (c.route == "/") next(*page, "client_connected");
    ASSERT_FALSE(conn->Write(net::testing::ClientFrameHeader(c.announced)));
    auto answer = conn->ReadUntilClosed();
    ASSERT_TRUE(answer.ok()) << path;
    // After the greeting, on the control channel.
    EXPECT_TRUE(answer.value().ends_with(net::testing::ServerClose(1009))) << path;
    EXPECT_TRUE(program_->WaitForStderr(fmt::format("WebSocket {} from 127.0.0.1:", path)))
        << program_->Stderr();
    const std::string line = lineWith(fmt::format("WebSocket {} from 127.0.0.1:", path));
    EXPECT_TRUE(line.ends_with(fmt::format(": message over {} bytes, closing with 1009", c.limit)))
        << line;
    if (c.route == "/") next(*page, "client_disconnected");
    expectAliveAndGreeting();
  }
  // The session went on throughout.
  ASSERT_FALSE(page->Send(R"({"type":"get_settings","service":"tci"})"));
  next(*page, "settings");
}

TEST_F(PeerLimitsTest, OversizedFrameFromAnotherComputerEndsOnlyThatConnection) {
  std::string why;
  auto lan = testing::PeerHost::Create(why);
  if (!lan) GTEST_SKIP() << why;
  auto page = console();
  ASSERT_NE(page, nullptr);
  // A TCI application on another computer is welcome on "/".
  std::unique_ptr<RawConn> conn;
  lan->Run([&] { conn = upgraded("/", false, lan->HostAddress()); });
  ASSERT_NE(conn, nullptr);
  next(*page, "client_connected");
  ASSERT_FALSE(conn->Write(net::testing::ClientFrameHeader(std::uint64_t{1} << 40)));
  auto answer = conn->ReadUntilClosed();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value(), net::testing::ServerClose(1009));
  EXPECT_TRUE(program_->WaitForStderr(fmt::format("WebSocket / from {}:", lan->PeerAddress())))
      << program_->Stderr();
  next(*page, "client_disconnected");
  expectAliveAndGreeting();
}

TEST_F(PeerLimitsTest, AnotherComputerGetsNoControlOrRelayWhateverItsOriginYetTCIIsWelcome) {
  std::string why;
  auto lan = testing::PeerHost::Create(why);
  if (!lan) GTEST_SKIP() << why;
  auto page = console();
  ASSERT_NE(page, nullptr);
  auto local_tci = WsClient::Connect(port_, "/");
  ASSERT_TRUE(local_tci.ok());
  const std::string id(next(*page, "client_connected").at("id").as_string());

  for (const bool tls : {false, true}) {
    for (const std::string& path : {std::string("/control"), "/client/" + id}) {
      SCOPED_TRACE(fmt::format("{} over {}", path, tls ? "TLS" : "plain"));
      net::testing::WsOptions options;
      options.tls = tls;
      options.origin = kConsoleOrigin;  // anything but a browser can send it
      options.host = lan->HostAddress();
      net::testing::HttpReply refusal;
      bool upgraded = true;
      lan->Run([&] { upgraded = WsClient::Connect(port_, path, options, &refusal).ok(); });
      EXPECT_FALSE(upgraded);
      EXPECT_EQ(refusal.status, 403u);
      EXPECT_EQ(refusal.body, "Forbidden\n");
    }
  }
  const std::string reason =
      fmt::format("websocket: request from a non-loopback address (peer {}:", lan->PeerAddress());
  EXPECT_TRUE(program_->WaitForStderr("Control upgrade failed: " + reason)) << program_->Stderr();
  EXPECT_TRUE(program_->WaitForStderr(fmt::format("Relay upgrade failed for {}: {}", id, reason)))
      << program_->Stderr();
  EXPECT_EQ(program_->Stderr().find("Control connection registered (total: 2)"), std::string::npos);

  // A TCI application on that computer is still welcome, and the local pairing is untouched.
  auto lan_tci = lanTCI(*lan);
  ASSERT_NE(lan_tci, nullptr);
  next(*page, "client_connected");
  auto relay = relayFor(id);
  ASSERT_NE(relay, nullptr);
  expectRelayed(*local_tci.value(), *relay, "FA;");
}

TEST_F(PeerLimitsTest, WSJTXOnAnotherComputerIsHeardOnlyWhenAllowed) {
  std::string why;
  auto lan = testing::PeerHost::Create(why);
  if (!lan) GTEST_SKIP() << why;
  auto page = console();
  ASSERT_NE(page, nullptr);
  std::unique_ptr<proto::testing::UdpPeer> remote;
  lan->Run([&] {
    remote = std::make_unique<proto::testing::UdpPeer>(
        boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0));
  });
  const boost::asio::ip::udp::endpoint listener(boost::asio::ip::make_address(lan->HostAddress()),
                                                listener_port_);
  const auto logged = [](const std::string& callsign) {
    proto::QSO qso;
    qso.Callsign = callsign;
    return proto::EncodeQSOLogged("WSJT-X", 3, qso);
  };
  const proto::Bytes heartbeat = proto::EncodeHeartbeat("WSJT-X", 3, "2.6.1");

  // Forged on the LAN: dropped, and said so once.
  remote->SendTo(listener, heartbeat);
  remote->SendTo(listener, logged("FORGED"));
  EXPECT_TRUE(program_->WaitForStderr(
      fmt::format("WSJT-X listener: dropped 1 datagram(s) from other computers, the last from "
                  "{}:{}; ",
                  lan->PeerAddress(), remote->Port())))
      << program_->Stderr();
  // This computer's WSJT-X is heard; the forged contact never reached the console before it.
  proto::testing::UdpPeer local;
  local.SendTo(listener_port_, logged("LOCAL"));
  EXPECT_EQ(next(*page, "wsjt_qso_logged").at("log_entry").at("callsign").as_string(), "LOCAL");
  EXPECT_FALSE(remote->Receive(0ms)) << "the forged heartbeat was answered";

  // Allowed in config.json: the other computer is heard and answered.
  page.reset();
  program_.reset();
  start(R"(,"wsjt_server_allow_lan":true)");
  page = console();
  ASSERT_NE(page, nullptr);
  remote->SendTo(listener, logged("REMOTE"));
  EXPECT_EQ(next(*page, "wsjt_qso_logged").at("log_entry").at("callsign").as_string(), "REMOTE");
  remote->SendTo(listener, heartbeat);
  auto answer = remote->Receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(proto::testing::Split(answer->bytes).id, "Quillport");
  auto location = remote->Receive();
  ASSERT_TRUE(location);
  EXPECT_EQ(proto::testing::FieldReader(proto::testing::Split(location->bytes).body).Text(),
            "GRID:JO62");
}

TEST_F(PeerLimitsTest, ClientsOnAnotherComputerHoldNoMoreThanTheOverallCapAndLocalOnesGoOn) {
  std::string why;
  auto lan = testing::PeerHost::Create(why);
  if (!lan) GTEST_SKIP() << why;
  auto page = console();
  ASSERT_NE(page, nullptr);
  // This computer's TCI application, paired with its relay.
  auto local_tci = WsClient::Connect(port_, "/");
  ASSERT_TRUE(local_tci.ok());
  const std::string local_id(next(*page, "client_connected").at("id").as_string());
  auto relay = relayFor(local_id);
  ASSERT_NE(relay, nullptr);
  const auto relays = [&](const std::string& text) {
    expectRelayed(*local_tci.value(), *relay, text);
  };

  // As many clients as one address may open, each sending 15 MiB that no relay takes: twice
  // the overall cap.
  std::vector<std::unique_ptr<WsClient>> flood;
  for (int i = 0; i < 32; ++i) {
    if (auto c = lanTCI(*lan)) flood.push_back(std::move(c));
  }
  ASSERT_EQ(flood.size(), 32u);
  const long resident_before = residentKiB();
  long resident_most = resident_before;
  const std::string mib(1 << 20, 'm');
  for (std::size_t i = 0; i < flood.size(); ++i) {
    for (int m = 0; m < 15 && !flood[i]->Send(mib, true); ++m) {
    }
    resident_most = std::max(resident_most, residentKiB());
    if (i % 8 == 0) relays(fmt::format("FA{:011};", i));
  }
  const std::string over = "bytes buffered for all clients before their relays came, closing\n";
  ASSERT_TRUE(program_->WaitForStderr(over)) << program_->Stderr().substr(0, 4000);
  resident_most = std::max(resident_most, residentKiB());
  // What the hub holds, and a read buffer of 1 MiB for each open connection.
  constexpr long kMarginKiB = 96 * 1024;
  EXPECT_LT(resident_most - resident_before, 256 * 1024 + kMarginKiB);
  std::printf("resident growth: %ld MiB at most, %ld MiB at the end\n",
              (resident_most - resident_before) / 1024, (residentKiB() - resident_before) / 1024);

  // The local console and application go on throughout.
  relays("FA00014074000;");
  auto second_page = console(false);
  ASSERT_NE(second_page, nullptr);
}

TEST_F(PeerLimitsTest, AnotherComputerOpeningConnectionsUntilRefusedLeavesTheConsoleIn) {
  std::string why;
  auto lan = testing::PeerHost::Create(why);
  if (!lan) GTEST_SKIP() << why;
  std::vector<std::unique_ptr<RawConn>> held;
  lan->Run([&] {
    for (int i = 0; i < 40; ++i) {
      auto c = RawConn::Connect(port_, false, 10s, lan->HostAddress());
      if (c.ok()) held.push_back(std::move(c.value()));
    }
  });
  ASSERT_EQ(held.size(), 40u);
  // The first 32 from one address wait for their requests; past them, each is closed at once.
  for (std::size_t i = 0; i < held.size(); ++i) {
    auto answer = held[i]->ReadUntilClosed(i < 32 ? 50ms : 2s);
    EXPECT_EQ(answer.ok(), i >= 32) << i;
  }
  EXPECT_TRUE(
      program_->WaitForStderr(fmt::format("Refused a connection from {}:", lan->PeerAddress())));
  EXPECT_NE(program_->Stderr().find(
                fmt::format(": 32 connections from {} are open\n", lan->PeerAddress())),
            std::string::npos);
  auto page = console();
  ASSERT_NE(page, nullptr);
}

TEST_F(PeerLimitsTest, PeersFloodingTheLogWriteABoundedNumberOfLines) {
  std::string why;
  auto lan = testing::PeerHost::Create(why);
  if (!lan) GTEST_SKIP() << why;
  auto page = console();
  ASSERT_NE(page, nullptr);
  // A TCI application on another computer that no relay ever takes, and junk in place of
  // contacts on this computer's WSJT-X port.
  auto tci = lanTCI(*lan);
  ASSERT_NE(tci, nullptr);
  const std::string id(next(*page, "client_connected").at("id").as_string());
  proto::QSO qso;
  qso.Callsign = "W9XYZ";
  proto::Bytes junk = proto::EncodeQSOLogged("WSJT-X", 3, qso);
  junk.resize(junk.size() / 2);
  proto::testing::UdpPeer wsjtx;
  for (int i = 0; i < 5000; ++i) {
    ASSERT_FALSE(tci->Send("FA;"));
    wsjtx.SendTo(listener_port_, junk);
  }
  // Each source's burst, then one summary when its interval is over.
  ASSERT_TRUE(program_->WaitForStderr(
      fmt::format("... 4980 more lines like this from {} in the last 10 s", lan->PeerAddress()),
      15s))
      << program_->Stderr().substr(0, 4000);
  ASSERT_TRUE(program_->WaitForStderr("more lines like this from 127.0.0.1 in the last 10 s", 15s));
  const std::string err = program_->Stderr();
  const auto count = [&](const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = err.find(part); at != std::string::npos; at = err.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(fmt::format("[{}] TCI→ text: FA;", id)), 20u);
  EXPECT_EQ(count(fmt::format("[{}] TCI→ (buffered, no relay yet)", id)), 20u);
  EXPECT_EQ(count("WSJT-X listener: bad QSO Logged packet: "), 20u);
}

TEST_F(PeerLimitsTest, CloseFrameThenSilenceIsCleanedUpWithinASecond) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    // The active console closes and then holds its TCP connection open: the session ends
    // all the same, so a second tab can take it over.
    const std::string site = tls ? "HeldTLS" : "HeldPlain";
    auto holder = upgraded("/control", tls);
    ASSERT_NE(holder, nullptr);
    ASSERT_FALSE(holder->Write(net::testing::ClientFrame(
        0x1, fmt::format(R"({{"type":"activate","site_name":"{}","grid":"JO62"}})", site))));
    auto page = console(false);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(program_->WaitForStderr("Activate request: site=" + site));
    auto start = Clock::now();
    ASSERT_FALSE(holder->Write(net::testing::ClientClose(1000)));
    std::string answer;
    while (Clock::now() - start < 5s) {
      ASSERT_FALSE(page->Send(R"({"type":"activate","site_name":"Site","grid":"JO62"})"));
      auto reply = page->Read();
      ASSERT_TRUE(reply.ok());
      answer = reply.value().data;
      if (answer == R"({"type":"activated"})") break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(answer, R"({"type":"activated"})");
    EXPECT_LT(Clock::now() - start, 2500ms);

    // A TCI application does the same: the console hears it has gone.
    auto tci = upgraded("/", tls);
    ASSERT_NE(tci, nullptr);
    next(*page, "client_connected");
    start = Clock::now();
    ASSERT_FALSE(tci->Write(net::testing::ClientClose(1000)));
    next(*page, "client_disconnected");
    EXPECT_LT(Clock::now() - start, 2500ms);
    ASSERT_FALSE(page->Send(R"({"type":"deactivate"})"));
    next(*page, "deactivated");
  }
}

TEST_F(PeerLimitsTest, ConsoleThatStopsReadingIsClosedAtTheCapWhileDatagramsArrive) {
  // The page activates and then reads nothing.
  auto page = upgraded("/control");
  ASSERT_NE(page, nullptr);
  ASSERT_FALSE(page->Write(
      net::testing::ClientFrame(0x1, R"({"type":"activate","site_name":"Site","grid":"JO62"})")));
  ASSERT_TRUE(program_->WaitForStderr("Activate request: site=Site"));

  // Contacts logged in WSJT-X, each a control message of about 1 KiB: more than the cap and
  // every socket buffer together, unless the page is cut off first.
  proto::testing::UdpPeer wsjtx;
  proto::QSO qso;
  qso.Callsign = "W9XYZ";
  qso.Notes = std::string(850, 'n');
  const proto::Bytes datagram = proto::EncodeQSOLogged("WSJT-X", 3, qso);
  const long resident_before = residentKiB();
  const std::string cut = " bytes waiting to be written, closing\n";
  // Paced so that the listener keeps up, and sent for as long as it takes: a slow build (a
  // sanitizer's) drops more of them on the way.
  for (const auto until = Clock::now() + 90s;
       Clock::now() < until && program_->Stderr().find(cut) == std::string::npos;) {
    for (int i = 0; i < 100; ++i) wsjtx.SendTo(listener_port_, datagram);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(program_->WaitForStderr(fmt::format("over {}{}", 8 << 20, cut)))
      << program_->Stderr().substr(0, 4000);
  EXPECT_LT(residentKiB() - resident_before, kResidentGrowthKiB);
  // The session ends with the connection, once its reader has seen it closed: then a new page
  // can activate.
  ASSERT_TRUE(program_->WaitForStderr("Control connection unregistered (active was: true"))
      << program_->Stderr();
  auto next_page = console();
  ASSERT_NE(next_page, nullptr);
}

}  // namespace
}  // namespace quillport
