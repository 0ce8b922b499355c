// The TCI client endpoint and the relay endpoint behind the real local server, with a real
// control connection as the console, real TCI clients and real relays on loopback.

#include "internal/service/tci/relay.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/net/testing/frames.h"
#include "internal/net/testing/http_client.h"
#include "internal/service/server/testing/server_fixture.h"

namespace quillport::tci {
namespace {

using net::testing::WsClient;
using net::testing::WsOptions;

constexpr std::int64_t kText = hub::kTextMessage;
constexpr std::int64_t kBinary = hub::kBinaryMessage;

TEST(MsgSummaryTest, CutsLongTextAtTwoHundredBytesAndEscapesControlCodes) {
  const std::string a200(200, 'a');
  // 199 ASCII bytes and a two-byte character: the cut falls inside the character.
  const std::string split = std::string(199, 'b') + "\xc3\xa9";
  const struct {
    std::int64_t type;
    std::string data;
    std::string want;
  } cases[] = {
      {kText, "", "text: "},
      {kText, "FA;", "text: FA;"},
      {kText, a200, "text: " + a200},
      {kText, a200 + "z", "text(201 bytes): " + a200 + "..."},
      {kText, split, "text(201 bytes): " + std::string(199, 'b') + "\\xc3..."},
      // A peer's control codes never reach the log as they are.
      {kText, "FA;\nfake line\r\x1b[2J\x7f", "text: FA;\\nfake line\\r\\x1b[2J\\x7f"},
      {kBinary, std::string("\0\x01", 2), "binary(2 bytes)"},
      {8, "xyz", "type=8 (3 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(msgSummary(c.type, c.data), c.want) << c.data.size();
}

class RelayTest : public server::ServerFixture {
 protected:
  void SetUp() override { start(); }

  // A control connection that owns the session "Home" at FN31pr.
  std::unique_ptr<WsClient> console() {
    auto c = greeted();
    if (!c) return c;
    EXPECT_FALSE(c->Send(R"({"type":"activate","site_name":"Home","grid":"FN31pr"})"));
    EXPECT_EQ(next(*c), R"({"type":"activated"})");
    return c;
  }

  // The next message on the console, which must be a client event of `type` and kind "tci";
  // its id.
  static std::string event(WsClient& console, const std::string& type) {
    hub::ClientEvent e;
    const std::string text = next(console);
    EXPECT_FALSE(json::Decode(text, e)) << text;
    EXPECT_EQ(e.Type, type) << text;
    EXPECT_EQ(e.Kind, "tci") << text;
    EXPECT_EQ(e.ID.size(), 16u) << text;
    return e.ID;
  }

  std::unique_ptr<WsClient> connect(const std::string& target,
                                    std::optional<std::string> origin = {}) {
    WsOptions options;
    options.origin = std::move(origin);
    auto c = WsClient::Connect(port(), target, options);
    EXPECT_TRUE(c.ok()) << target << ": " << c.error().Message();
    return c.ok() ? std::move(c.value()) : nullptr;
  }
  std::unique_ptr<WsClient> relay(const std::string& id) {
    return connect("/client/" + id, server::kConsoleOrigin);
  }

  // A connection upgraded at `target` that sends raw bytes.
  std::unique_ptr<net::testing::RawConn> rawUpgraded(const std::string& target,
                                                     std::string_view origin = {}) {
    auto conn = net::testing::RawConn::Connect(port());
    EXPECT_TRUE(conn.ok()) << conn.error().Message();
    if (!conn.ok()) return nullptr;
    EXPECT_FALSE(conn.value()->Write(net::testing::UpgradeRequest(target, origin)));
    auto reply = conn.value()->ReadReply();
    EXPECT_TRUE(reply.ok() && reply.value().status == 101u) << target;
    return std::move(conn.value());
  }

  static void expectMessage(WsClient& c, std::int64_t type, const std::string& data) {
    auto m = c.Read();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(m.value().type, type);
    EXPECT_EQ(m.value().data, data);
  }
  static std::string readError(WsClient& c) {
    auto m = c.Read();
    EXPECT_FALSE(m.ok()) << "got " << (m.ok() ? m.value().data : "");
    return m.ok() ? std::string() : m.error().Message();
  }

  bool mentions(const std::string& part) const {
    for (const auto& m : log_.Messages()) {
      if (m.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(RelayTest, RefusedClientsAreUpgradedThenClosedWithPolicyViolation) {
  auto owner = console();
  ASSERT_TRUE(owner);

  // TCI switched off: the console stays active but hears nothing.
  server_->Hub->SetTCIEnabled(false);
  auto refused = connect("/");
  ASSERT_TRUE(refused);
  EXPECT_EQ(readError(*refused), "close 1008: tci server disabled");
  EXPECT_TRUE(logged("TCI client rejected: TCI server disabled"));
  EXPECT_EQ(server_->Hub->ClientCount(), 0);

  // Back on: the next thing the console hears is the next client.
  server_->Hub->SetTCIEnabled(true);
  auto admitted = connect("/");
  ASSERT_TRUE(admitted);
  const std::string id = event(*owner, "client_connected");
  // Activation, then the client: the grid goes out just after the console hears of it.
  EXPECT_TRUE(testing::WaitUntil([&] {
    return broker_.with([&] { return broker_.grids; }) ==
           std::vector<std::string>{"FN31pr", "FN31pr"};
  })) << ::testing::PrintToString(broker_.with([&] { return broker_.grids; }));

  // No session at all: the console leaves, and its client goes with it.
  EXPECT_TRUE(owner->Close(1000).ok());
  EXPECT_FALSE(admitted->Read().ok());
  ASSERT_TRUE(logged("Control connection unregistered (active was: true, remaining: 0)"));
  auto lonely = connect("/");
  ASSERT_TRUE(lonely);
  EXPECT_EQ(readError(*lonely), "close 1008: no active session");
  EXPECT_TRUE(logged("TCI client rejected: no active session"));
  EXPECT_EQ(server_->Hub->ClientCount(), 0);
}

TEST_F(RelayTest, UpgradesFromForeignOriginsAreRefused) {
  auto owner = console();
  ASSERT_TRUE(owner);
  net::testing::HttpReply refusal;
  auto foreign = WsClient::Connect(port(), "/", WsOptions{false, "https://evil.example"}, &refusal);
  EXPECT_FALSE(foreign.ok());
  EXPECT_EQ(refusal.status, 403u);
  EXPECT_TRUE(loggedPrefix("TCI upgrade failed: "));

  auto tci = connect("/", server::kConsoleOrigin);  // the console's own origin is fine
  ASSERT_TRUE(tci);
  const std::string id = event(*owner, "client_connected");
  refusal = {};
  foreign = WsClient::Connect(port(), "/client/" + id, WsOptions{false, "https://evil.example"},
                              &refusal);
  EXPECT_FALSE(foreign.ok());
  EXPECT_EQ(refusal.status, 403u);
  EXPECT_TRUE(loggedPrefix("Relay upgrade failed for " + id + ": "));
}

TEST_F(RelayTest, RelayRequestsWithoutAKnownIdAreAnsweredBeforeUpgrade) {
  const struct {
    std::string target;
    unsigned status;
    std::string body;
  } cases[] = {
      {"/client/", 400, "missing client id\n"},
      {"/client/0123456789abcdef", 404, "unknown client id\n"},
  };
  for (const auto& c : cases) {
    auto reply = net::testing::Get(port(), c.target);
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    EXPECT_EQ(reply.value().status, c.status) << c.target;
    EXPECT_EQ(reply.value().body, c.body) << c.target;
    EXPECT_EQ(reply.value().Header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_FALSE(mentions("Relay"));
}

TEST_F(RelayTest, MessagesKeepTheirOrderAndTypeAcrossThePairing) {
  auto owner = console();
  ASSERT_TRUE(owner);
  auto tci = connect("/");
  ASSERT_TRUE(tci);
  const std::string id = event(*owner, "client_connected");

  const std::string t200(200, 'x');
  const std::string t201 = std::string(200, 'y') + "z";
  const std::string bin("\0\x01\xff", 3);
  const std::vector<std::pair<std::int64_t, std::string>> early = {
      {kText, "ping"}, {kBinary, bin}, {kText, t201}, {kText, t200}};
  for (const auto& [type, data] : early) ASSERT_FALSE(tci->Send(data, type == kBinary));
  const std::string buffered = "[" + id + "] TCI→ (buffered, no relay yet)";
  ASSERT_TRUE(testing::WaitUntil([&] { return count(buffered) == 4; }));

  auto paired = relay(id);
  ASSERT_TRUE(paired);
  for (const auto& [type, data] : early) expectMessage(*paired, type, data);
  EXPECT_TRUE(logged("Relay connection paired: " + id + " (flushed 4 buffered client messages)"));

  // After the pairing, both ways.
  ASSERT_FALSE(tci->Send("FA;"));
  expectMessage(*paired, kText, "FA;");
  ASSERT_FALSE(tci->Send(bin, true));
  expectMessage(*paired, kBinary, bin);
  ASSERT_FALSE(paired->Send("FA00014074000;"));
  expectMessage(*tci, kText, "FA00014074000;");
  ASSERT_FALSE(paired->Send(bin, true));
  expectMessage(*tci, kBinary, bin);

  EXPECT_TRUE(logged("[" + id + "] TCI→ text: ping"));
  EXPECT_TRUE(logged("[" + id + "] TCI→ text(201 bytes): " + t201.substr(0, 200) + "..."));
  EXPECT_TRUE(logged("[" + id + "] TCI→ text: " + t200));
  EXPECT_TRUE(logged("[" + id + "] TCI→ text: FA;"));
  EXPECT_TRUE(logged("[" + id + "] →client text: FA00014074000;"));
  EXPECT_EQ(count(buffered), 4);
  EXPECT_FALSE(mentions("binary("));
}

// A side's last messages and its close frame come in one burst, as from a peer that closes
// right after them, more than the other side's socket takes before it reads: every message
// reaches the other side before the pairing ends.
TEST_F(RelayTest, MessagesJustBeforeACloseFrameAllReachTheOtherSide) {
  auto owner = console();
  ASSERT_TRUE(owner);
  constexpr int kMessages = 200;
  auto message = [](int i) { return fmt::format("{:06}", i) + std::string(64 * 1024, 'm'); };
  std::string burst;
  for (int i = 0; i < kMessages; ++i) burst += net::testing::ClientFrame(0x2, message(i));
  burst += net::testing::ClientClose(1000);

  for (const bool from_client : {true, false}) {
    SCOPED_TRACE(from_client ? "client to relay" : "relay to client");
    std::unique_ptr<net::testing::RawConn> raw_client;
    std::unique_ptr<WsClient> client;
    if (from_client) {
      raw_client = rawUpgraded("/");
      ASSERT_TRUE(raw_client);
    } else {
      client = connect("/");
      ASSERT_TRUE(client);
    }
    const std::string id = event(*owner, "client_connected");
    std::unique_ptr<net::testing::RawConn> raw_relay;
    std::unique_ptr<WsClient> relay_side;
    if (from_client) {
      relay_side = relay(id);
      ASSERT_TRUE(relay_side);
    } else {
      raw_relay = rawUpgraded("/client/" + id, server::kConsoleOrigin);
      ASSERT_TRUE(raw_relay);
    }
    ASSERT_TRUE(logged("Relay connection paired: " + id + " (flushed 0 buffered client messages)"));

    // Written while the other side reads (the relay waits for it to read), then the connection
    // ends at once.
    std::unique_ptr<net::testing::RawConn>& sender = from_client ? raw_client : raw_relay;
    std::thread writer([&] {
      EXPECT_FALSE(sender->Write(burst));
      sender.reset();
    });
    WsClient& receiver = from_client ? *relay_side : *client;
    for (int i = 0; i < kMessages && !HasFailure(); ++i) {
      expectMessage(receiver, kBinary, message(i));
    }
    writer.join();
    EXPECT_EQ(event(*owner, "client_disconnected"), id);
  }
}

TEST_F(RelayTest, AClientThatSendsTooMuchBeforeItsRelayIsClosedAndTheConsoleHears) {
  auto owner = console();
  ASSERT_TRUE(owner);
  auto flood = connect("/");
  ASSERT_TRUE(flood);
  const std::string id = event(*owner, "client_connected");
  auto patient = connect("/");
  ASSERT_TRUE(patient);
  const std::string patient_id = event(*owner, "client_connected");

  // Three 4 MiB messages fit under the cap with their records; the fourth does not.
  const std::string chunk(4 * 1024 * 1024, 'q');
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(flood->Send(chunk, true));
  EXPECT_EQ(readError(*flood), "close 1009: too much sent before the relay came");
  EXPECT_EQ(event(*owner, "client_disconnected"), id);
  EXPECT_TRUE(
      logged(fmt::format("TCI client {}: over {} bytes buffered before its relay came, closing", id,
                         hub::kMaxBufferedBytes)));
  EXPECT_TRUE(testing::WaitUntil([&] { return !server_->Hub->HasClient(id); }));

  // The other client's pairing is untouched.
  ASSERT_FALSE(patient->Send("FA;"));
  auto paired = relay(patient_id);
  ASSERT_TRUE(paired);
  expectMessage(*paired, kText, "FA;");
}

TEST_F(RelayTest, ASecondRelayIsRefusedAndTheFirstPairingGoesOn) {
  auto owner = console();
  ASSERT_TRUE(owner);
  auto tci = connect("/");
  ASSERT_TRUE(tci);
  const std::string id = event(*owner, "client_connected");
  auto first = relay(id);
  ASSERT_TRUE(first);
  ASSERT_TRUE(logged("Relay connection paired: " + id + " (flushed 0 buffered client messages)"));

  auto second = relay(id);  // upgraded, then dropped without a close frame
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Read().ok());
  EXPECT_TRUE(logged("Relay registration failed for " + id + " (already paired or gone)"));

  ASSERT_FALSE(tci->Send("IF;"));
  expectMessage(*first, kText, "IF;");
  ASSERT_FALSE(first->Send("IF00014074000;"));
  expectMessage(*tci, kText, "IF00014074000;");
  EXPECT_TRUE(server_->Hub->HasClient(id));
}

TEST_F(RelayTest, EitherSideClosingEndsTheOtherAndTheConsoleHears) {
  auto owner = console();
  ASSERT_TRUE(owner);
  for (const bool client_first : {true, false}) {
    SCOPED_TRACE(client_first ? "client closes" : "relay closes");
    auto tci = connect("/");
    ASSERT_TRUE(tci);
    const std::string id = event(*owner, "client_connected");
    auto paired = relay(id);
    ASSERT_TRUE(paired);
    ASSERT_FALSE(tci->Send("ID;"));
    expectMessage(*paired, kText, "ID;");

    WsClient& closer = client_first ? *tci : *paired;
    WsClient& other = client_first ? *paired : *tci;
    EXPECT_TRUE(closer.Close(1000).ok());
    readError(other);
    EXPECT_EQ(event(*owner, "client_disconnected"), id);
    EXPECT_TRUE(logged(client_first ? "tci client unregistered: " + id
                                    : "Relay connection unregistered: " + id));
    EXPECT_TRUE(testing::WaitUntil([&] { return !server_->Hub->HasClient(id); }));
  }
}

// A page reload sends "deactivate" and at once "activate" while the old session's clients are
// leaving: once "deactivated" is on its way, no event about a client of the ended session may
// reach the console.
TEST_F(RelayTest, AnEndedSessionsClientEventsNeverReachTheNextSession) {
  auto owner = console();
  ASSERT_TRUE(owner);
  constexpr int kRounds = 400;
  constexpr std::size_t kClients = 6;
  std::set<std::string> live;   // clients of the current session
  std::set<std::string> ended;  // clients of ended sessions
  std::vector<std::string> strays;
  // The next message on the console, as far as a client event reads it.
  auto take = [&] {
    const std::string text = next(*owner);
    hub::ClientEvent e;
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(json::Decode(text, e)) << text;
    if (ended.contains(e.ID)) strays.push_back(text);
    return e;
  };
  auto skipTo = [&](const std::string& reply) {
    while (!HasFailure() && take().Type != reply) {
    }
  };
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    std::vector<std::unique_ptr<WsClient>> clients;
    for (std::size_t i = 0; i < kClients; ++i) clients.push_back(connect("/"));
    while (!HasFailure() && live.size() < kClients) {
      if (const auto e = take(); e.Type == "client_connected") live.insert(e.ID);
    }
    ASSERT_FALSE(owner->Send(R"({"type":"deactivate"})"));
    clients.clear();
    ASSERT_FALSE(owner->Send(R"({"type":"activate","site_name":"Home","grid":"FN31pr"})"));
    skipTo("deactivated");  // the ending session's own departures may come first
    ended.merge(live);
    live.clear();
    skipTo("activated");
  }
  ASSERT_FALSE(owner->Send(R"({"type":"deactivate"})"));
  skipTo("deactivated");
  EXPECT_EQ(strays, std::vector<std::string>{}) << strays.size() << " stray events";
}

}  // namespace
}  // namespace quillport::tci
