#include "internal/service/wsjtclient/wsjtclient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "internal/base/quote.h"
#include "internal/service/wsjt/proto/testing/sink_recorder.h"
#include "internal/service/wsjt/proto/testing/testbytes.h"
#include "internal/service/wsjt/proto/testing/udp_peer.h"
#include "tests/support/support.h"

namespace quillport::wsjtclient {
namespace {

using namespace std::chrono;
using proto::testing::BE32;
using proto::testing::Cat;
using proto::testing::Datagram;
using proto::testing::FieldReader;
using proto::testing::Hex;
using proto::testing::Message;
using proto::testing::Raw;
using proto::testing::SinkRecorder;
using proto::testing::Split;
using proto::testing::Text;
using proto::testing::UdpPeer;

std::uint32_t millisSinceMidnight() {
  const auto now = floor<milliseconds>(system_clock::now());
  return static_cast<std::uint32_t>((now - floor<days>(now)).count());
}

// A running feed whose destination is `app`, a UDP socket playing the local application.
class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg->SetWSJTClientEnabled(true);
    cfg->SetWSJTClientHost("127.0.0.1");
    cfg->SetWSJTClientPort(app.Port());
    feed.SetReplySink(replies.Fn());
    feed.Start();
  }

  Message Next() {
    auto d = app.Receive();
    if (!d) throw std::runtime_error("no datagram reached the application");
    return Split(d->bytes);
  }

  // Sends a heartbeat and expects it to be the next datagram: everything sent before it has
  // then arrived, so nothing else was sent in between.
  void ExpectNothingMoreThenHeartbeat() {
    feed.SendHeartbeat();
    EXPECT_EQ(Next().type, proto::kHeartbeat);
  }

  quillport::testing::TempDir dir;
  quillport::testing::ScopedEnv appdata{"APPDATA", dir.path().string()};
  std::shared_ptr<config::Config> cfg = config::Load();
  UdpPeer app;
  quillport::testing::LogRecorder log;
  SinkRecorder replies;
  Service feed{cfg};
};

TEST_F(FeedTest, HeartbeatGoesOutAsIs) {
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"WSJT-X client sending to 127.0.0.1:" +
                                                     std::to_string(app.Port())});
  feed.SendHeartbeat();
  auto d = app.Receive();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, Hex("ADBCCBDA 00000002 00000000 00000003 515A58"
                          "00000002 00000005 312E302E30 00000000"));
}

TEST_F(FeedTest, DecodeModeGoesThroughModeChars) {
  struct Case {
    const char* mode;
    const char* sent;
  };
  const Case cases[] = {{"FT8", "~"},   {"FT4", "+"},     {"ft8", "ft8"},
                        {"ft4", "ft4"}, {"JT65", "JT65"}, {"", ""}};
  for (const Case& c : cases) {
    const proto::Decode d{.SNR = -15,
                          .DeltaTime = 0.2,
                          .DeltaFreq = 1234,
                          .Message = "CQ K1ABC FN42",
                          .Mode = c.mode};
    const std::uint32_t before = millisSinceMidnight();
    feed.SendDecode(d);
    const Message m = Next();
    const std::uint32_t after = millisSinceMidnight();
    ASSERT_EQ(m.type, proto::kDecode) << c.mode;
    EXPECT_EQ(m.id, "QZX");
    EXPECT_EQ(m.schema, 2u);
    FieldReader r(m.body);
    EXPECT_EQ(r.U8(), 1) << "new";
    const std::uint32_t time = r.U32();
    if (before <= after) {  // the time is the moment of sending
      EXPECT_GE(time, before);
      EXPECT_LE(time, after);
    }
    EXPECT_EQ(static_cast<std::int32_t>(r.U32()), -15);
    EXPECT_EQ(r.Double(), 0.2);
    EXPECT_EQ(r.U32(), 1234u);
    EXPECT_EQ(r.Text(), c.sent) << c.mode;
    EXPECT_EQ(r.Text(), "CQ K1ABC FN42");
  }
}

TEST_F(FeedTest, StatusGoesOutUnchanged) {
  proto::Status s;
  s.Freq = 7074000;
  s.Mode = "FT8";
  s.DXCall = "K1ABC";
  s.TxEnabled = true;
  s.RxDF = 1500;
  s.DECall = "W9XYZ";
  s.DEGrid = "EN52";
  s.TRPeriod = 15;
  s.TxMessage = "CQ W9XYZ EN52";
  feed.SendStatus(s);
  auto d = app.Receive();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, proto::EncodeStatus("QZX", 2, s));
}

proto::QSO ReadQSO(const Message& m) {
  EXPECT_EQ(m.type, proto::kQSOLogged);
  auto q = proto::DecodeQSOLogged(m.body);
  if (!q.ok()) throw std::runtime_error("bad QSO Logged datagram");
  return q.value();
}

TEST_F(FeedTest, LoggedContactIsQSOLoggedThenADIF) {
  LogEntry entry;
  entry.LoggedAt = "2024-03-09T20:04:30.123456+02:00";  // 18:04:30.123 UTC
  entry.Callsign = "K1ABC";
  entry.Grid = "FN42";
  entry.Frequency = 14074000;
  entry.Mode = "FT8";
  entry.RSTSent = "-10";
  entry.RSTReceived = "-12";
  entry.Notes = "n";
  entry.Operator = "op";
  entry.MyCallsign = "W9XYZ";
  entry.MyGrid = "EN52";
  entry.ExchangeSent = "1A";
  entry.ExchangeReceived = "2B";

  proto::QSO want;
  want.LoggedAt =
      proto::Timestamp(proto::Millis{sys_days{2024y / 3 / 9}} + 18h + 4min + 30s + 123ms);
  want.Callsign = "K1ABC";
  want.Grid = "FN42";
  want.Frequency = 14074000;
  want.Mode = "FT8";
  want.RSTSent = "-10";
  want.RSTReceived = "-12";
  want.Notes = "n";
  want.Operator = "op";
  want.MyCallsign = "W9XYZ";
  want.MyGrid = "EN52";
  want.ExchangeSent = "1A";
  want.ExchangeReceived = "2B";

  // Without ADIF text: the QSO Logged datagram alone.
  feed.SendLoggedContact(entry, "");
  EXPECT_EQ(ReadQSO(Next()), want);
  ExpectNothingMoreThenHeartbeat();

  // With it: QSO Logged, then Logged ADIF carrying the text unchanged after the header.
  const std::string adif = "<call:5>K1ABC<gridsquare:4>FN42<mode:3>FT8<eor>\n";
  feed.SendLoggedContact(entry, adif);
  EXPECT_EQ(ReadQSO(Next()), want);
  const Message m = Next();
  ASSERT_EQ(m.type, proto::kLoggedADIF);
  EXPECT_EQ(m.id, "QZX");
  FieldReader r(m.body);
  EXPECT_EQ(r.Text(), "<adif_ver:5>3.1.4<programid:3>QZX<EOH>" + adif);
  EXPECT_EQ(r.Left(), 0u);
  ExpectNothingMoreThenHeartbeat();
  EXPECT_EQ(log.Messages().size(), 1u) << "only the start line";
}

TEST_F(FeedTest, BadLoggedAtIsLoggedAndTheContactSentWithTheCurrentTime) {
  for (const char* text : {"", "yesterday", "2024-03-09 18:04:30Z", "2024-02-30T00:00:00Z"}) {
    LogEntry entry;
    entry.LoggedAt = text;
    entry.Callsign = "K1ABC";
    const auto before = floor<milliseconds>(system_clock::now());
    feed.SendLoggedContact(entry, "");
    const proto::QSO q = ReadQSO(Next());
    const auto after = floor<milliseconds>(system_clock::now());
    EXPECT_EQ(q.Callsign, "K1ABC");
    EXPECT_GE(q.LoggedAt.Time(), before) << text;
    EXPECT_LE(q.LoggedAt.Time(), after) << text;
    const std::string prefix = "WSJT-X client: bad logged_at " + Quote(text) + ": parsing time ";
    EXPECT_TRUE(log.WaitFor([&](const std::string& m) { return m.starts_with(prefix); })) << text;
  }
}

TEST_F(FeedTest, NothingIsSentOrLoggedWhileDisabled) {
  cfg->SetWSJTClientEnabled(false);  // in memory only, as after a failed save
  feed.SendHeartbeat();
  feed.SendDecode(proto::Decode{0, 0, 0, "CQ", "FT8"});
  feed.SendStatus(proto::Status{});
  feed.SendLoggedContact(LogEntry{}, "<eor>");
  cfg->SetWSJTClientEnabled(true);
  ExpectNothingMoreThenHeartbeat();
  EXPECT_EQ(log.Messages().size(), 1u) << "only the start line";
}

TEST_F(FeedTest, RepliesReachTheSink) {
  feed.SendHeartbeat();
  const auto hb = app.Receive();
  ASSERT_TRUE(hb);
  auto reply = [](std::uint32_t schema, std::string_view id, std::uint32_t type,
                  const proto::Bytes& body) {
    return Cat({Hex("ADBCCBDA"), BE32(schema), BE32(type), Text(id), body});
  };
  const proto::Bytes good_body =
      Cat({BE32(45000000), BE32(static_cast<std::uint32_t>(-7)), Hex("BFC0000000000000"),
           BE32(2100), Text("~"), Text("W9XYZ K1ABC -10"), Hex("01")});
  proto::Bytes nan_body = good_body;
  const proto::Bytes nan = Hex("7FF8000000000000");
  std::copy(nan.begin(), nan.end(), nan_body.begin() + 8);

  // A stranger's datagram never reaches the connected socket.
  UdpPeer stranger;
  stranger.SendTo(hb->FromPort(), reply(2, "X", proto::kReply, good_body));

  const proto::Bytes ignored[] = {
      Hex("ADBCCBDA 00000002 000000"),                                   // shorter than a header
      Cat({Hex("ADBCCBDB 00000002 00000004"), Text("QZX"), good_body}),  // wrong magic
      reply(2, "QZX", proto::kQSOLogged, good_body),                     // not a Reply
      Cat({Hex("ADBCCBDA 00000002 00000004 00000010"), Raw("QZX")}),     // id past the end
  };
  for (const auto& d : ignored) app.ReplyTo(*hb, d);
  app.ReplyTo(
      *hb, reply(2, "QZX", proto::kReply, proto::Bytes(good_body.begin(), good_body.begin() + 23)));
  app.ReplyTo(*hb, reply(3, "GridTracker", proto::kReply, good_body));
  app.ReplyTo(*hb, reply(2, "QZX", proto::kReply, nan_body));

  ASSERT_TRUE(replies.WaitForCount(2));
  const auto got = replies.Got();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0].ok());
  EXPECT_EQ(got[0].value(),
            R"({"type":"wsjt_reply","reply":{"time":45000000,"snr":-7,"delta_time":-0.125,)"
            R"("delta_freq":2100,"mode":"~","message":"W9XYZ K1ABC -10","low_confidence":true}})");
  // A non-finite delta time cannot be written as JSON: the sink is handed the error.
  ASSERT_FALSE(got[1].ok());
  EXPECT_EQ(got[1].error().Message(), "json: unsupported value: nan");
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "WSJT-X client sending to 127.0.0.1:" + std::to_string(app.Port()),
                                "WSJT-X client: bad reply packet: wsjt: short packet"}));
}

TEST_F(FeedTest, SaveSettingsRefusesPortsOutOfRange) {
  for (std::int64_t port : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{65536},
                            std::numeric_limits<std::int64_t>::max()}) {
    Error err = feed.SaveSettings(Settings{false, "10.0.0.1", port});
    ASSERT_TRUE(err.Is(ErrInvalidPort)) << port;
    EXPECT_EQ(err.Message(), "WSJT UDP Client Port must be between 1 and 65535");
  }
  EXPECT_EQ(feed.GetSettings().Host, "127.0.0.1");
  EXPECT_TRUE(feed.GetSettings().Enabled);
  EXPECT_FALSE(std::filesystem::exists(cfg->Path()));
  ExpectNothingMoreThenHeartbeat();
}

TEST_F(FeedTest, SaveSettingsRestartsOnlyOnAChange) {
  const std::string port = std::to_string(app.Port());
  const Settings same = feed.GetSettings();
  EXPECT_EQ(same.Host, "127.0.0.1");
  ASSERT_FALSE(feed.SaveSettings(same));
  EXPECT_EQ(log.Messages().size(), 1u);
  EXPECT_NE(quillport::testing::ReadFile(cfg->Path()).find("\"wsjt_client_host\": \"127.0.0.1\""),
            std::string::npos);

  // A changed host restarts the socket; an empty host means this machine.
  for (const char* host : {"localhost", ""}) {
    ASSERT_FALSE(feed.SaveSettings(Settings{true, host, app.Port()}));
    ExpectNothingMoreThenHeartbeat();
    EXPECT_EQ(feed.GetSettings().Host, host);
  }
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{
                "WSJT-X client sending to 127.0.0.1:" + port, "WSJT-X client stopped",
                "WSJT-X client sending to localhost:" + port, "WSJT-X client stopped",
                "WSJT-X client sending to :" + port}));

  // Start while running neither reconnects nor logs: the heartbeat leaves from the same port.
  feed.SendHeartbeat();
  const auto first = app.Receive();
  feed.Start();
  feed.SendHeartbeat();
  const auto second = app.Receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->FromPort(), second->FromPort());
  EXPECT_EQ(log.Messages().size(), 5u);

  // Disabling stops it; Stop logs on every call.
  ASSERT_FALSE(feed.SaveSettings(Settings{false, "", app.Port()}));
  feed.Stop();
  EXPECT_EQ(log.Messages().size(), 7u);
  EXPECT_EQ(log.Messages()[5], "WSJT-X client stopped");
  EXPECT_EQ(log.Messages()[6], "WSJT-X client stopped");
}

TEST_F(FeedTest, FailedSaveKeepsValuesInMemoryWithoutRestart) {
  // A file where the configuration folder should be makes the save fail.
  std::filesystem::remove_all(dir.path() / "Quillport");
  quillport::testing::WriteFile(dir.path() / "Quillport", "");
  UdpPeer other;
  Error err = feed.SaveSettings(Settings{true, "127.0.0.1", other.Port()});
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(ErrInvalidPort));
  EXPECT_EQ(feed.GetSettings().Port, other.Port());
  ExpectNothingMoreThenHeartbeat();  // still sending to the old destination
  EXPECT_EQ(log.Messages().size(), 1u);
}

TEST_F(FeedTest, StartFailuresAreLoggedAndLeaveTheFeedStopped) {
  feed.Stop();
  struct Case {
    const char* host;
    std::int64_t port;
    std::string log_prefix;
  };
  const Case cases[] = {
      {"127.0.0.1", 70000, "WSJT-X client: bad address 127.0.0.1:70000: "},
      // Connecting to the broadcast address without permission fails; nothing is sent.
      {"255.255.255.255", 9, "WSJT-X client: dial 255.255.255.255:9 failed: "},
      {"ff02::1", 9, "WSJT-X client: dial ff02::1:9 failed: only IPv4 multicast groups"},
  };
  for (const Case& c : cases) {
    cfg->SetWSJTClientHost(c.host);
    cfg->SetWSJTClientPort(c.port);
    feed.Start();
    EXPECT_TRUE(log.Messages().back().starts_with(c.log_prefix)) << log.Messages().back();
    feed.SendHeartbeat();  // dropped silently
  }
  EXPECT_EQ(log.Messages().size(), 5u);
  EXPECT_FALSE(app.Receive(milliseconds(0)));
}

TEST_F(FeedTest, SaveTellsTheSaverWhenTheFeedCannotStart) {
  Error err = feed.SaveSettings(Settings{true, "ff02::1", app.Port()});
  ASSERT_TRUE(err);
  const std::string cause = "dial ff02::1:" + std::to_string(app.Port()) +
                            " failed: only IPv4 multicast groups are supported";
  EXPECT_EQ(err.Message(), "saved, but the WSJT-X feed could not start: " + cause);
  EXPECT_EQ(log.Messages().back(), "WSJT-X client: " + cause);
  EXPECT_NE(quillport::testing::ReadFile(cfg->Path()).find("\"wsjt_client_host\": \"ff02::1\""),
            std::string::npos);
  feed.SendHeartbeat();  // stopped: dropped
  EXPECT_FALSE(app.Receive(milliseconds(0)));
}

}  // namespace
}  // namespace quillport::wsjtclient
