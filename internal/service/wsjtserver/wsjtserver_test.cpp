#include "internal/service/wsjtserver/wsjtserver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "internal/service/wsjt/proto/testing/sink_recorder.h"
#include "internal/service/wsjt/proto/testing/testbytes.h"
#include "internal/service/wsjt/proto/testing/udp_peer.h"
#include "tests/support/support.h"

namespace quillport::wsjtserver {
namespace {

using proto::testing::BE32;
using proto::testing::BE64;
using proto::testing::ByteVec;
using proto::testing::Cat;
using proto::testing::Hex;
using proto::testing::SinkRecorder;
using proto::testing::Text;
using proto::testing::UdpPeer;

ByteVec Header(std::uint32_t schema, std::uint32_t type, std::string_view id) {
  return Cat({Hex("ADBCCBDA"), BE32(schema), BE32(type), Text(id)});
}

// What WSJT-X sends, and what the listener must answer.
const ByteVec kHeartbeat = Cat({Header(3, 0, "WSJT-X"), BE32(3), Text("2.6.1"), Text("")});
const ByteVec kAnswer = Cat({Header(3, 0, "Quillport"), BE32(3), Text("0.0.0"), Text("")});
ByteVec Location(std::string_view grid) {
  return Cat({Header(3, 11, "Quillport"), Text("GRID:" + std::string(grid))});
}

// A QSO Logged body with every text field `text`, logged at 2024-03-09 18:04:30.25 UTC unless
// `date` says otherwise.
ByteVec QSOLoggedBody(const ByteVec& text,
                      const ByteVec& date = Cat({BE64(2460379), BE32(65070250), Hex("01")})) {
  return Cat({date, text, text, BE64(14074000), text, text, text, text, text, text, date, text,
              text, text, text, text});
}

// A running listener on a free port, with the default gates (auto grid on, log contacts off).
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg->SetWSJTServerPort(port);
    listener.SetQSOSink(contacts.Fn());
    listener.SetStatusBoard(board);
    listener.Start();
    ASSERT_EQ(Messages(), Lines{Started(port)});
  }

  using Lines = std::vector<std::string>;
  Lines Messages() const { return log.Messages(); }
  static std::string Started(std::uint16_t p) {
    return "WSJT-X listener started on :" + std::to_string(p);
  }

  // The next datagram that `peer` receives.
  ByteVec Next(UdpPeer& peer) {
    auto d = peer.Receive();
    return d ? d->bytes : ByteVec{};
  }

  // A heartbeat from `peer` answered with exactly `want`, in that order and nothing else:
  // a second heartbeat's answer comes next.
  void ExpectHeartbeatAnswer(UdpPeer& peer, const std::vector<ByteVec>& want) {
    peer.SendTo(port, kHeartbeat);
    for (const ByteVec& w : want) EXPECT_EQ(Next(peer), w);
    peer.SendTo(port, kHeartbeat);
    EXPECT_EQ(Next(peer), kAnswer);
    for (std::size_t i = 1; i < want.size(); ++i) Next(peer);
  }

  quillport::testing::TempDir dir;
  quillport::testing::ScopedEnv appdata{"APPDATA", dir.path().string()};
  std::shared_ptr<config::Config> cfg = config::Load();
  std::uint16_t port = proto::testing::FreeUdpPort();
  UdpPeer wsjtx;
  quillport::testing::LogRecorder log;
  SinkRecorder contacts;
  std::shared_ptr<status::Board> board = std::make_shared<status::Board>();
  Service listener{cfg};
};

TEST_F(ListenerTest, StatusSaysWhenWSJTXWasLastHeard) {
  const std::string listening = "WSJT-X listener: listening on port " + std::to_string(port);
  EXPECT_EQ(board->Get(status::Topic::WSJTListener).text, listening);
  // Not WSJT-X: no magic number.
  wsjtx.SendTo(port,
               ByteVec{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c});
  ExpectHeartbeatAnswer(wsjtx, {kAnswer});
  const std::string line = board->Get(status::Topic::WSJTListener).text;
  EXPECT_TRUE(std::regex_match(
      line, std::regex(listening + R"(, last heard from WSJT-X at \d\d:\d\d:\d\d)")))
      << line;
  listener.Stop();
  EXPECT_EQ(board->Get(status::Topic::WSJTListener).text, "WSJT-X listener: off");
}

TEST_F(ListenerTest, HeartbeatIsAnsweredWithOneHeartbeat) {
  ExpectHeartbeatAnswer(wsjtx, {kAnswer});
  EXPECT_EQ(Messages(), Lines{Started(port)});
}

TEST_F(ListenerTest, GridQueuedBeforeAnyHeartbeatGoesWithEveryHeartbeat) {
  listener.BroadcastGrid("FN42");
  EXPECT_EQ(Messages(),
            (Lines{Started(port), "WSJT-X AutoGrid queued: FN42 (waiting for heartbeat)"}));
  ExpectHeartbeatAnswer(wsjtx, {kAnswer, Location("FN42")});
  ExpectHeartbeatAnswer(wsjtx, {kAnswer, Location("FN42")});
}

TEST_F(ListenerTest, GridGoesAtOnceToTheLatestHeartbeatSender) {
  UdpPeer other(/*ipv6=*/true);  // a second WSJT-X, over IPv6
  wsjtx.SendTo(port, kHeartbeat);
  EXPECT_EQ(Next(wsjtx), kAnswer);
  other.SendTo(port, kHeartbeat);
  EXPECT_EQ(Next(other), kAnswer);

  listener.BroadcastGrid("EM10");
  EXPECT_EQ(Next(other), Location("EM10"));
  listener.BroadcastGrid("");  // changes nothing
  EXPECT_EQ(Messages(), Lines{Started(port)});

  // The first sender did not get the at-once Location, but its next heartbeat brings it.
  ExpectHeartbeatAnswer(wsjtx, {kAnswer, Location("EM10")});
  // It is now the latest sender.
  listener.BroadcastGrid("EM11");
  EXPECT_EQ(Next(wsjtx), Location("EM11"));
  ExpectHeartbeatAnswer(other, {kAnswer, Location("EM11")});
}

TEST_F(ListenerTest, GridIsIgnoredWithAutoGridOffOrListenerDisabled) {
  wsjtx.SendTo(port, kHeartbeat);
  EXPECT_EQ(Next(wsjtx), kAnswer);
  struct Case {
    bool enabled;
    bool auto_grid;
  };
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    cfg->SetWSJTServerEnabled(c.enabled);  // in memory only: the socket keeps running
    cfg->SetWSJTServerAutoGrid(c.auto_grid);
    listener.BroadcastGrid("FN42");
    ExpectHeartbeatAnswer(wsjtx, {kAnswer});
  }
  EXPECT_EQ(Messages(), Lines{Started(port)});
}

TEST_F(ListenerTest, ContactsReachTheSinkOnlyWithLogContactsOn) {
  const ByteVec null = BE32(0xFFFFFFFF);
  const ByteVec good = Cat({Header(2, 5, "JTDX"), QSOLoggedBody(null)});
  const ByteVec short_body = Cat({Header(3, 5, "WSJT-X"), Hex("00000000 00")});

  // Off (the default): still parsed, so a bad one is logged, but nothing reaches the sink.
  wsjtx.SendTo(port, good);
  wsjtx.SendTo(port, short_body);
  ExpectHeartbeatAnswer(wsjtx, {kAnswer});  // everything before it has been handled
  EXPECT_EQ(Messages(),
            (Lines{Started(port), "WSJT-X listener: bad QSO Logged packet: wsjt: short packet"}));
  EXPECT_TRUE(contacts.Got().empty());

  cfg->SetWSJTServerLogContacts(true);
  wsjtx.SendTo(port, good);
  // Dated in the year 10000: RFC 3339 cannot express it, so the sink gets an encoding error.
  wsjtx.SendTo(port, Cat({Header(3, 5, "WSJT-X"),
                          QSOLoggedBody(Text(""), Cat({BE64(5373485), BE32(0), Hex("01")}))}));
  ASSERT_TRUE(contacts.WaitForCount(2));
  const auto got = contacts.Got();
  ASSERT_TRUE(got[0].ok());
  EXPECT_EQ(got[0].value(),
            R"({"type":"wsjt_qso_logged","log_entry":{"logged_at":"2024-03-09T18:04:30.25Z",)"
            R"("callsign":"","grid":"","frequency":14074000,"mode":"","rst_sent":"",)"
            R"("rst_received":"","notes":"","operator":"","my_callsign":"","my_grid":"",)"
            R"("exchange_sent":"","exchange_received":""}})");
  ASSERT_FALSE(got[1].ok());
  EXPECT_EQ(got[1].error().Message(), "json: logged_at: year outside of range [0,9999]");
}

TEST_F(ListenerTest, OtherDatagramsAreIgnoredSilently) {
  cfg->SetWSJTServerLogContacts(true);
  const ByteVec ignored[] = {
      Hex("ADBCCBDA 00000003 000000"),                           // shorter than 12 bytes
      Cat({Hex("ADBCCBDB 00000003 00000000"), Text("WSJT-X")}),  // wrong magic
      Cat({Hex("ADBCCBDB 00000003 00000005"), Text("WSJT-X"), QSOLoggedBody(Text(""))}),
      Location("FN42"),
      Cat({Header(3, 1, "WSJT-X"), BE64(14074000)}),                 // Status
      Cat({Header(3, 2, "WSJT-X"), Hex("01")}),                      // Decode
      Cat({Hex("ADBCCBDA 00000003 00000005 00000100"), Text("X")}),  // id past the end
      Hex("ADBCCBDA 00000003 00000005 0000"),                        // too short for the id length
  };
  for (const ByteVec& d : ignored) wsjtx.SendTo(port, d);
  ExpectHeartbeatAnswer(wsjtx, {kAnswer});
  EXPECT_EQ(Messages(), Lines{Started(port)});
  EXPECT_TRUE(contacts.Got().empty());
}

TEST_F(ListenerTest, StartFailuresLeaveTheListenerStoppedAndGridsQueued) {
  // A program that does not share its port keeps the listener off it.
  const std::uint16_t taken = proto::testing::FreeUdpPort();
  boost::asio::io_context io;
  auto holder = proto::testing::UnsharedUdpSocket(io, taken);
  cfg->SetWSJTServerPort(taken);
  Service second(cfg);
  second.Start();
  const std::string bind_failure =
      "WSJT-X listener: failed to bind :" + std::to_string(taken) + ": ";
  ASSERT_EQ(Messages().size(), 2u);
  EXPECT_TRUE(Messages()[1].starts_with(bind_failure)) << Messages()[1];
  second.BroadcastGrid("FN42");
  second.BroadcastGrid("FN43");
  EXPECT_EQ(Messages()[2], "WSJT-X AutoGrid queued: FN42 (waiting for heartbeat)");
  EXPECT_EQ(Messages()[3], "WSJT-X AutoGrid queued: FN43 (waiting for heartbeat)");
  // The running listener is untouched.
  ExpectHeartbeatAnswer(wsjtx, {kAnswer});

  cfg->SetWSJTServerPort(70000);  // only a hand-edited file can hold this
  second.Start();
  EXPECT_EQ(Messages().back(), "WSJT-X listener: bad address: invalid port");
}

TEST_F(ListenerTest, SaveTellsTheSaverWhenTheListenerCannotStart) {
  const std::uint16_t taken = proto::testing::FreeUdpPort();
  boost::asio::io_context io;
  auto holder = proto::testing::UnsharedUdpSocket(io, taken);
  Error err = listener.SaveSettings(Settings{true, taken, true, false});
  ASSERT_TRUE(err);
  const std::string cause = "failed to bind :" + std::to_string(taken) + ": ";
  EXPECT_TRUE(err.Message().starts_with("saved, but the WSJT-X listener could not start: " + cause))
      << err.Message();
  EXPECT_TRUE(Messages().back().starts_with("WSJT-X listener: " + cause)) << Messages().back();
  // Saved all the same: the next start takes the port once it is free.
  EXPECT_NE(quillport::testing::ReadFile(cfg->Path())
                .find("\"wsjt_server_port\": " + std::to_string(taken)),
            std::string::npos);
}

TEST_F(ListenerTest, SaveSettingsRefusesPortsOutOfRange) {
  for (std::int64_t p : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{65536},
                         std::numeric_limits<std::int64_t>::max()}) {
    Error err = listener.SaveSettings(Settings{false, p, false, true});
    ASSERT_TRUE(err.Is(ErrInvalidPort)) << p;
    EXPECT_EQ(err.Message(), "WSJT UDP Server Port must be between 1 and 65535");
  }
  const Settings s = listener.GetSettings();
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Port, port);
  EXPECT_TRUE(s.AutoGrid);
  EXPECT_FALSE(s.LogContacts);
  EXPECT_FALSE(std::filesystem::exists(cfg->Path()));
}

TEST_F(ListenerTest, GatesChangeWithoutRestartAndRestartsForgetAddressAndGrid) {
  const std::uint16_t first_port = port;
  wsjtx.SendTo(port, kHeartbeat);
  EXPECT_EQ(Next(wsjtx), kAnswer);
  listener.BroadcastGrid("FN42");
  EXPECT_EQ(Next(wsjtx), Location("FN42"));

  // Only the gates change: no restart, so WSJT-X and the grid are still known.
  ASSERT_FALSE(listener.SaveSettings(Settings{true, port, true, true}));
  EXPECT_TRUE(cfg->GetWSJTServerLogContacts());
  EXPECT_EQ(Messages(), Lines{Started(port)});
  ExpectHeartbeatAnswer(wsjtx, {kAnswer, Location("FN42")});

  // A new port restarts the listener, which then knows neither.
  const std::uint16_t new_port = proto::testing::FreeUdpPort();
  ASSERT_FALSE(listener.SaveSettings(Settings{true, new_port, true, true}));
  EXPECT_EQ(Messages(), (Lines{Started(port), "WSJT-X listener stopped", Started(new_port)}));
  EXPECT_NE(quillport::testing::ReadFile(cfg->Path())
                .find("\"wsjt_server_port\": " + std::to_string(new_port)),
            std::string::npos);
  port = new_port;
  ExpectHeartbeatAnswer(wsjtx, {kAnswer});

  // Disabling stops it; enabling again starts it with the address forgotten.
  ASSERT_FALSE(listener.SaveSettings(Settings{false, port, true, true}));
  listener.BroadcastGrid("EM10");  // disabled: nothing at all
  ASSERT_FALSE(listener.SaveSettings(Settings{true, port, true, true}));
  listener.BroadcastGrid("EM10");
  EXPECT_EQ(Messages(),
            (Lines{Started(first_port), "WSJT-X listener stopped", Started(new_port),
                   "WSJT-X listener stopped", "WSJT-X listener stopped", Started(new_port),
                   "WSJT-X AutoGrid queued: EM10 (waiting for heartbeat)"}));
}

TEST(FromThisComputerTest, OnlyLoopbackSendersAre) {
  const struct {
    const char* address;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},        {"127.4.5.6", true},   {"::1", true},
      {"::ffff:127.0.0.1", true}, {"10.231.0.2", false}, {"::ffff:10.231.0.2", false},
      {"192.168.1.20", false},    {"fe80::1", false},    {"2001:db8::1", false},
  };
  for (const auto& c : cases) {
    const net::DatagramSocket::Endpoint sender(boost::asio::ip::make_address(c.address), 2237);
    EXPECT_EQ(wsjtx::FromThisComputer(sender), c.local) << c.address;
  }
}

TEST(DropReportTest, OneLineAMinuteWithTheCountAndTheLastSender) {
  using namespace std::chrono_literals;
  const auto sender = [](const char* address, std::uint16_t port) {
    return net::DatagramSocket::Endpoint(boost::asio::ip::make_address(address), port);
  };
  const auto line = [](int count, const std::string& last) {
    return "WSJT-X listener: dropped " + std::to_string(count) +
           " datagram(s) from other computers, the last from " + last +
           "; \"WSJT-X from Other Computers\" in the settings window lets them in";
  };
  const wsjtx::DropReport::Clock::time_point t0{};
  const struct {
    std::chrono::seconds at;
    net::DatagramSocket::Endpoint from;
    std::optional<std::string> want;
  } drops[] = {
      {0s, sender("::ffff:10.0.0.2", 5000), line(1, "10.0.0.2:5000")},  // at once
      {10s, sender("10.0.0.3", 5001), std::nullopt},
      {59s, sender("10.0.0.4", 5002), std::nullopt},
      {60s, sender("fe80::1", 5003), line(3, "[fe80::1]:5003")},  // a minute after the last line
      {61s, sender("10.0.0.2", 5000), std::nullopt},
      {300s, sender("10.0.0.5", 5004), line(2, "10.0.0.5:5004")},
  };
  wsjtx::DropReport report;
  for (const auto& d : drops) {
    EXPECT_EQ(report.Dropped(d.from, t0 + d.at), d.want) << d.at.count() << " s";
  }
}

}  // namespace
}  // namespace quillport::wsjtserver
