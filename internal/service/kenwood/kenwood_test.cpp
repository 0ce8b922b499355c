/*
 * Drives the Kenwood CAT bridge over real loopback sockets, with a real hub and FakeConn objects
 * in place of the console and the relays. A typical test starts the service, connects a CatClient,
 * learns the client's id from the client_connected event sent to the console, and registers a
 * relay under that id. From then on, bytes sent by the client show up in the relay's recorded
 * writes, and hub writes to the id come back out of the socket. Pairing has to wait for the event
 * because the id is not known before it. Results are checked on the socket, in the hub, in the
 * console's events and in the recorded log.
 */
#include "internal/service/kenwood/kenwood.h"

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/descriptor_hoard.h"
#endif

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/service/hub/testing/fake_conn.h"
#include "tests/support/support.h"

namespace quillport::kenwood {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using hub::testing::FakeConn;
using hub::testing::RunAwaitable;
using hub::testing::Written;
using namespace std::chrono_literals;

// A CAT program's end of the socket, with a deadline on every wait.
class CatClient {
 public:
  // Connects synchronously and throws on failure. Returning means the kernel has completed the
  // connection, not that the bridge has accepted it yet, so tests wait for the console's event
  // before using the client's id.
  explicit CatClient(std::uint16_t port) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  void Write(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Writes until done or until the bridge ends the connection.
  void WriteUntilClosed(std::string_view bytes) {
    boost::system::error_code ignored;
    asio::write(socket_, asio::buffer(bytes), ignored);
  }

  // Up to `n` bytes: fewer when the deadline passes or the stream ends first.
  std::string Read(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::string out(n, '\0');
    std::size_t got = 0;
    // The string itself is the read buffer, and `got` is set by the handler. run() returns only
    // after that handler has run, so the resize below never happens under a pending read.
    asio::async_read(socket_, asio::buffer(out),
                     [&](boost::system::error_code, std::size_t size) { got = size; });
    run(timeout);
    out.resize(got);
    return out;
  }

  // Whether the bridge ends the connection within the deadline; `received` gets what came
  // before the end.
  bool WaitClosed(std::string* received = nullptr, std::chrono::milliseconds timeout = 10s) {
    std::string data;
    bool closed = false;
    std::array<char, 4096> buffer;
    std::function<void(boost::system::error_code, std::size_t)> on_read;
    // Bytes that arrive together with an error are kept as well. An aborted read means that run()
    // cancelled it at the deadline, so the peer has not closed; end of stream and a reset both
    // count as closed.
    on_read = [&](boost::system::error_code ec, std::size_t n) {
      data.append(buffer.data(), n);
      if (ec) {
        closed = ec != asio::error::operation_aborted;
        return;
      }
      socket_.async_read_some(asio::buffer(buffer), on_read);
    };
    socket_.async_read_some(asio::buffer(buffer), on_read);
    run(timeout);
    if (received) *received = data;
    return closed;
  }

  std::string LocalAddr() const {
    return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port());
  }

 private:
  // Runs the pending operation until it ends or the deadline passes. The first restart is needed
  // because an io_context that ran out of work stays stopped, and the next run would return at
  // once. After a deadline the cancelled operation still owes its handler, which refers to the
  // caller's locals, so the second run delivers it before the caller's frame goes away.
  void run(std::chrono::milliseconds timeout) {
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!ioc_.stopped()) {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
      ioc_.restart();
      ioc_.run();
    }
  }

  // Declared before the socket, so it is built first and destroyed last.
  asio::io_context ioc_;
  tcp::socket socket_{ioc_};
};

// Lets the system choose a port by binding port 0; the acceptor closes on return, which leaves the
// number for the service to bind. Tests that call SaveSettings with a valid port need this, since
// 0 is refused there.
std::uint16_t FreePort() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(tcp::v4(), 0));
  return acceptor.local_endpoint().port();
}

// True only when the connection is actively refused, as when nobody listens on the port; success
// and other errors both give false.
bool Refused(std::uint16_t port) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return ec == asio::error::connection_refused;
}

// A pattern that repeats every 251 bytes: 0, 7, 14 and so on, with index 35 giving 245 and index
// 36 giving 252 % 251 = 1. Since 4096 is not a multiple of 251, a lost or swapped 4096-byte block
// shifts the pattern by 80 places and shows up in a comparison.
std::string Bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 7 % 251);
  return out;
}

class KenwoodTest : public ::testing::Test {
 protected:
  // Port 0 is put straight into the config, so the system picks a free port for each test. The
  // console is registered and activated here because the bridge turns clients away without an
  // active session.
  KenwoodTest() {
    cfg_->SetKenwoodServerEnabled(true);
    cfg_->SetKenwoodServerPort(0);
    hub_->RegisterControl(console_);
    hub_->Activate(console_, "Home", "FN31pr");
  }

  // Returns the port really bound, which the config does not tell when it holds 0. A server that
  // did not start is recorded as a failure and gives 0.
  std::uint16_t Start() {
    svc_->Start();
    auto addr = svc_->Addr();
    EXPECT_TRUE(addr.has_value());
    return addr ? addr->port() : 0;
  }

  // The client events the console has heard.
  std::vector<hub::ClientEvent> Events() const {
    std::vector<hub::ClientEvent> events;
    for (const Written& w : console_->Writes()) {
      hub::ClientEvent e;
      // Decode returns an error that is true on failure. Writes that do not decode as a client
      // event, or that decode but leave Kind empty, are other messages to the console and are
      // skipped.
      if (!json::Decode(w.data, e) && !e.Kind.empty()) events.push_back(e);
    }
    return events;
  }

  // Waits until the console has heard `n` events of `type`; their ids in order.
  std::vector<std::string> WaitForEvents(const std::string& type, std::size_t n) {
    // Counts over the whole test, not since the last call: a second client is awaited with n = 2.
    // The list is rebuilt on each poll. The wait ends at n or more, but the check after it demands
    // exactly n, so a surplus event seen by then fails the test.
    std::vector<std::string> ids;
    quillport::testing::WaitUntil([&] {
      ids.clear();
      for (const auto& e : Events()) {
        if (e.Type == type) {
          EXPECT_EQ(e.Kind, "kenwood");
          ids.push_back(e.ID);
        }
      }
      return ids.size() >= n;
    });
    EXPECT_EQ(ids.size(), n) << type;
    return ids;
  }

  // The id of the nth client to connect, counted from the start of the test; an empty string when
  // the count came out different.
  std::string WaitConnected(std::size_t nth = 1) {
    auto ids = WaitForEvents("client_connected", nth);
    return ids.size() == nth ? ids.back() : std::string();
  }

  std::shared_ptr<FakeConn> Pair(const std::string& id) {
    auto relay = std::make_shared<FakeConn>();
    EXPECT_TRUE(hub_->RegisterRelay(id, relay));
    return relay;
  }

  bool Logged(const std::string& message) const { return log_.WaitForMessage(message); }
  // Looks once for a part of a message in what has been logged so far, without waiting. It serves
  // mainly to check that something was not logged.
  bool Mentions(const std::string& part) const {
    for (const auto& m : log_.Messages()) {
      if (m.find(part) != std::string::npos) return true;
    }
    return false;
  }

  testing::TempDir dir_;
  // Set ahead of cfg_, so that APPDATA names the temporary folder by the time config::Load runs.
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().string()};
  testing::LogRecorder log_;
  std::shared_ptr<config::Config> cfg_ = config::Load();
  std::shared_ptr<hub::Hub> hub_ = hub::New();
  std::shared_ptr<FakeConn> console_ = std::make_shared<FakeConn>();
  std::unique_ptr<Service> svc_ = New(cfg_, hub_);  // last: stopped first
};

TEST_F(KenwoodTest, DisabledServerOpensNothingYetStopTearsDownKenwoodRecords) {
  cfg_->SetKenwoodServerEnabled(false);
  svc_->Start();
  EXPECT_FALSE(svc_->Addr().has_value());
  EXPECT_FALSE(Mentions("Kenwood"));

  // Both are registered directly with the hub and have no socket behind them. Stop has to find
  // them by kind: the kenwood one is removed and closed once, the tci one stays.
  auto cat = std::make_shared<FakeConn>();
  auto tci = std::make_shared<FakeConn>();
  const std::string cat_id = hub_->RegisterClient(cat, "kenwood");
  const std::string tci_id = hub_->RegisterClient(tci, "tci");
  svc_->Stop();
  EXPECT_FALSE(hub_->HasClient(cat_id));
  EXPECT_TRUE(hub_->HasClient(tci_id));
  EXPECT_EQ(cat->Closes(), 1);
  EXPECT_TRUE(Logged("kenwood clients torn down (1 pairs)"));
  // No listener ever ran, so Stop tears down the records without announcing a stopped server.
  EXPECT_FALSE(Mentions("Kenwood CAT server stopped"));
}

TEST_F(KenwoodTest, WithoutSessionTheSocketIsClosedWithNothingWritten) {
  hub_->Deactivate(console_);
  const std::uint16_t port = Start();
  EXPECT_TRUE(Logged("Kenwood CAT server listening on [::]:" + std::to_string(port)));

  CatClient client(port);
  // The bridge may close with these bytes still unread, which can reach the client as a reset
  // instead of an end of stream; WaitClosed accepts either.
  client.Write("ID;");
  std::string received;
  EXPECT_TRUE(client.WaitClosed(&received));
  EXPECT_EQ(received, "");
  EXPECT_TRUE(Logged("Kenwood CAT client " + client.LocalAddr() + " rejected: no active session"));
  EXPECT_EQ(hub_->ClientCount(), 0);
  EXPECT_TRUE(console_->Writes().empty());
}

TEST_F(KenwoodTest, ReadsBecomeBinaryMessagesInOrderBeforeAndAfterPairing) {
  CatClient client(Start());
  const std::string id = WaitConnected();
  EXPECT_TRUE(Logged("Kenwood CAT client connected: " + id + " (" + client.LocalAddr() + ")"));

  // Before the relay: more than two buffers' worth, kept in the hub.
  const std::string early = Bytes(10000);
  client.Write(early);
  auto relay = Pair(id);

  // After the pairing: each write is read, and relayed, on its own.
  const std::vector<std::string> late = {"FA;", "IF;ID;", std::string("\0\xff;", 3)};
  std::size_t early_messages = 0;
  ASSERT_TRUE(relay->WaitForWrites(1));
  // Everything early must be through before the boundaries of the late writes count.
  ASSERT_TRUE(quillport::testing::WaitUntil([&] {
    // TCP may deliver the early bytes in any number of pieces, so their message count is measured
    // once all 10000 have arrived. The late messages are then found by their index after it.
    auto writes = relay->Writes();
    std::string joined;
    for (const Written& w : writes) joined += w.data;
    early_messages = writes.size();
    return joined.size() >= early.size();
  }));
  // Waiting for each message to reach the relay before sending the next keeps TCP from merging two
  // writes into one read. Message i therefore lands at index early_messages + i.
  for (std::size_t i = 0; i < late.size(); ++i) {
    client.Write(late[i]);
    ASSERT_TRUE(relay->WaitForWrites(early_messages + i + 1));
  }

  auto writes = relay->Writes();
  ASSERT_EQ(writes.size(), early_messages + late.size());
  // A read takes at most 4096 bytes, so 10000 bytes need at least three: 4096 + 4096 + 1808.
  EXPECT_GE(early_messages, 3u);
  std::string early_joined;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].type, hub::kBinaryMessage);
    EXPECT_LE(writes[i].data.size(), 4096u);
    if (i < early_messages) early_joined += writes[i].data;
  }
  EXPECT_EQ(early_joined, early);
  // The last of these holds a NUL and a 0xff byte, so the comparison also shows that the bytes
  // pass through unchanged and are not cut at the NUL.
  for (std::size_t i = 0; i < late.size(); ++i) {
    EXPECT_EQ(writes[early_messages + i].data, late[i]);
  }
}

TEST_F(KenwoodTest, AClientThatSendsTooMuchBeforeItsRelayIsClosedAndTheConsoleHears) {
  CatClient client(Start());
  const std::string id = WaitConnected();
  // One MiB beyond the limit, so the total is over it by far more than a single read. The bridge
  // may close in the middle of this write, and a throwing write would then fail the test.
  client.WriteUntilClosed(std::string(hub::kMaxBufferedBytes + 1024 * 1024, ';'));
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(WaitForEvents("client_disconnected", 1), std::vector<std::string>{id});
  EXPECT_TRUE(Logged(
      fmt::format("Kenwood CAT client {}: over {} bytes buffered before its relay came, closing",
                  id, hub::kMaxBufferedBytes)));
  EXPECT_FALSE(hub_->HasClient(id));
}

#ifndef _WIN32  // descriptor limits
TEST_F(KenwoodTest, AcceptRecoversOnceDescriptorsAreFreeAgain) {
  const std::uint16_t port = Start();
  testing::DescriptorHoard hoard;
  hoard.Spare();  // for the client's socket: the bridge then has none to accept with
  // A raw socket takes just the one spared descriptor; an asio client would want more for its
  // io_context.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes a loopback connection in the listener's backlog, so this succeeds
  // although the bridge has no descriptor left to accept it with.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const bool logged = Logged("Kenwood CAT accept error: Too many open files; retrying");
  // Released before the assertion, so the descriptors come back even if the message never
  // appeared. The bridge's retry can then accept the connection that is still waiting in the
  // backlog.
  hoard.Release();
  ASSERT_TRUE(logged);

  const std::string id = WaitConnected();
  ASSERT_EQ(::write(client, "ID;", 3), 3);
  auto relay = Pair(id);
  ASSERT_TRUE(relay->WaitForWrites(1));
  EXPECT_EQ(relay->Writes().front().data, "ID;");
  ::close(client);
}
#endif

TEST_F(KenwoodTest, RelayPayloadsOfEitherTypeAreWrittenRaw) {
  CatClient client(Start());
  const std::string id = WaitConnected();
  Pair(id);
  // The explicit length keeps the leading NUL, at which a plain C string would end.
  const std::string binary("\x00\x01\xfe;", 4);
  // The awaited Error is true on failure, so EXPECT_FALSE means that the write went through.
  EXPECT_FALSE(RunAwaitable(hub_->WriteToClient(id, hub::kTextMessage, "FA00014074000;")));
  EXPECT_FALSE(RunAwaitable(hub_->WriteToClient(id, hub::kBinaryMessage, binary)));
  // 14 + 4 = 18 bytes in one piece: the two messages follow each other on the socket with nothing
  // between them to mark type or length.
  EXPECT_EQ(client.Read(14 + binary.size()), "FA00014074000;" + binary);
}

TEST_F(KenwoodTest, ASetFollowedAtOnceByAPollIsAnsweredWithoutADelayedAckStall) {
  if (testing::UnderWine()) GTEST_SKIP() << "Wine's sockets keep the host's delayed ACKs";
  CatClient client(Start());  // Nagle's algorithm on, as a CAT program's socket has it
  const std::string id = WaitConnected();
  auto relay = Pair(id);
  // The radio's side: each poll answered, a set never.
  std::atomic<bool> done{false};
  std::thread radio([&] {
    std::size_t answered = 0;
    while (!done) {
      std::string received;
      // The whole stream is joined again on each pass, so a poll split over two messages is still
      // found. The set command "FA00014074000;" does not contain "FA;" and is not counted.
      for (const Written& w : relay->Writes()) received += w.data;
      std::size_t polls = 0;
      for (auto at = received.find("FA;"); at != std::string::npos;
           at = received.find("FA;", at + 1)) {
        ++polls;
      }
      // `answered` lives across passes, so a poll found again in the joined stream is not answered
      // twice.
      for (; answered < polls; ++answered) {
        EXPECT_FALSE(RunAwaitable(hub_->WriteToClient(id, hub::kBinaryMessage, "FA00014074000;")));
      }
      std::this_thread::sleep_for(100us);
    }
  });
  // Polls alone first, as a logger starts: the connection settles into the interactive pace at
  // which a system delays its ACKs.
  for (int i = 0; i < 20; ++i) {
    client.Write("FA;");
    ASSERT_EQ(client.Read(14), "FA00014074000;");
  }
  std::vector<std::chrono::steady_clock::duration> pairs;
  for (int i = 0; i < 9; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // With Nagle on, the small poll after this set may be held back until the set is acknowledged.
    // The set gets no answer that could carry the ACK, so the pair is quick only if the bridge
    // acknowledges at once.
    client.Write("FA00014074000;");
    client.Write("FA;");
    ASSERT_EQ(client.Read(14), "FA00014074000;");
    pairs.push_back(std::chrono::steady_clock::now() - start);
  }
  done = true;
  radio.join();
  // A stall is the delayed-ACK timer, 40 ms or more; an answer without one takes well under 1 ms.
  std::sort(pairs.begin(), pairs.end());
  // The median of nine, at index 4: up to four slow pairs on a busy machine do not fail the test,
  // while a stall on every pair does.
  EXPECT_LT(pairs[pairs.size() / 2], 20ms);
}

TEST_F(KenwoodTest, EitherSideEndingEndsThePairingAndTheConsoleHears) {
  const std::uint16_t port = Start();

  // The program hangs up: its relay is closed.
  std::string first_id;
  {
    CatClient client(port);
    first_id = WaitConnected(1);
    auto relay = Pair(first_id);
    client.Write("ID;");
    // The bytes have reached the relay before the client's destructor closes the socket, so the
    // bridge sees a plain end of stream after everything was read.
    ASSERT_TRUE(relay->WaitForWrites(1));
  }
  EXPECT_EQ(WaitForEvents("client_disconnected", 1), std::vector<std::string>{first_id});
  EXPECT_TRUE(Logged("Kenwood CAT client " + first_id + " disconnected: EOF"));
  EXPECT_TRUE(Logged("kenwood client unregistered: " + first_id));
  EXPECT_FALSE(hub_->HasClient(first_id));

  // The relay ends: the program's socket is closed.
  CatClient client(port);
  // The second connection of this test, since events of the first client remain in the count.
  const std::string second_id = WaitConnected(2);
  Pair(second_id);
  hub_->UnregisterRelay(second_id);
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(WaitForEvents("client_disconnected", 2),
            (std::vector<std::string>{first_id, second_id}));
  EXPECT_EQ(hub_->ClientCount(), 0);
}

TEST_F(KenwoodTest, SaveSettingsRefusesPortsOutOfRange) {
  const std::uint16_t port = Start();
  // The values just outside both ends of the range, and a negative one. Each comes with the flag
  // off, so a partly applied save would show in the enabled check below.
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{65536}, std::int64_t{-1}}) {
    Error err = svc_->SaveSettings(Settings{false, bad});
    EXPECT_TRUE(err.Is(ErrInvalidPort)) << bad;
    EXPECT_EQ(err.Message(), "Kenwood CAT Server Port must be between 1 and 65535");
  }
  EXPECT_TRUE(cfg_->GetKenwoodServerEnabled());
  EXPECT_EQ(cfg_->GetKenwoodServerPort(), 0);
  // No file at all: the port is checked before anything is written.
  EXPECT_FALSE(std::filesystem::exists(cfg_->Path()));
  ASSERT_TRUE(svc_->Addr().has_value());
  EXPECT_EQ(svc_->Addr()->port(), port);
}

TEST_F(KenwoodTest, SaveSettingsRestartsOnlyWhenFlagOrPortChanges) {
  const std::uint16_t port = FreePort();
  cfg_->SetKenwoodServerPort(port);
  ASSERT_EQ(Start(), port);
  CatClient client(port);
  const std::string id = WaitConnected();
  Pair(id);

  // Unchanged: saved, and the client stays.
  ASSERT_FALSE(svc_->SaveSettings(Settings{true, port}));
  EXPECT_NE(
      testing::ReadFile(cfg_->Path()).find("\"kenwood_server_port\": " + std::to_string(port)),
      std::string::npos);
  // A message that gets through on the old connection proves that the save left it alone, which
  // the missing log line alone would not.
  EXPECT_FALSE(RunAwaitable(hub_->WriteToClient(id, hub::kTextMessage, "ID019;")));
  EXPECT_EQ(client.Read(6), "ID019;");
  EXPECT_FALSE(Mentions("Kenwood CAT server stopped"));

  // A new port: the client is dropped and the server moves.
  const std::uint16_t moved = FreePort();
  ASSERT_FALSE(svc_->SaveSettings(Settings{true, moved}));
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(WaitForEvents("client_disconnected", 1), std::vector<std::string>{id});
  ASSERT_TRUE(svc_->Addr().has_value());
  EXPECT_EQ(svc_->Addr()->port(), moved);
  EXPECT_TRUE(Logged("Kenwood CAT server stopped"));
  EXPECT_TRUE(Logged("Kenwood CAT server listening on [::]:" + std::to_string(moved)));
  // The old listener must really be gone, not just joined by a second one on the new port.
  EXPECT_TRUE(Refused(port));
  CatClient again(moved);
  WaitConnected(2);
}

TEST_F(KenwoodTest, SaveFailureIsReturnedWithoutRestart) {
  const std::uint16_t port = FreePort();
  cfg_->SetKenwoodServerPort(port);
  Start();
  // A folder where the file should be makes the save fail.
  std::filesystem::create_directories(cfg_->Path());
  EXPECT_TRUE(svc_->SaveSettings(Settings{false, port}));
  EXPECT_FALSE(cfg_->GetKenwoodServerEnabled());  // the store keeps what it was given
  // The config already says disabled, yet the server still listens: the failed save returned
  // before the flag could be acted on.
  ASSERT_TRUE(svc_->Addr().has_value());
  EXPECT_EQ(svc_->Addr()->port(), port);
  EXPECT_FALSE(Mentions("Kenwood CAT server stopped"));
}

TEST_F(KenwoodTest, DisablingDropsEveryClientAndClosesThePort) {
  const std::uint16_t port = FreePort();
  cfg_->SetKenwoodServerPort(port);
  Start();
  CatClient paired(port);
  const std::string paired_id = WaitConnected(1);
  auto relay = Pair(paired_id);
  // This client gets no relay, so the test covers both a paired client and one still waiting for
  // its pairing.
  CatClient waiting(port);
  const std::string waiting_id = WaitConnected(2);

  ASSERT_FALSE(svc_->SaveSettings(Settings{false, port}));
  EXPECT_TRUE(paired.WaitClosed());
  EXPECT_TRUE(waiting.WaitClosed());
  auto gone = WaitForEvents("client_disconnected", 2);
  // Both lists are sorted because the test does not depend on which client is dropped first.
  std::sort(gone.begin(), gone.end());
  std::vector<std::string> expected{paired_id, waiting_id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(gone, expected);
  EXPECT_GE(relay->Closes(), 1);
  EXPECT_EQ(hub_->ClientCount(), 0);
  EXPECT_FALSE(svc_->Addr().has_value());
  EXPECT_TRUE(Refused(port));
}

// Stop while programs and relays are both writing: every socket ends, nothing is left in the
// hub, and Stop returns.
TEST_F(KenwoodTest, StopDuringTrafficEndsEveryConnection) {
  const std::uint16_t port = Start();
  constexpr int kPairs = 4;
  // Programs that never read: the relays' writes to them back up.
  std::vector<std::unique_ptr<CatClient>> deaf;
  std::vector<std::string> deaf_ids;
  for (int i = 0; i < kPairs; ++i) {
    deaf.push_back(std::make_unique<CatClient>(port));
    // Clients are connected one at a time, so the newest id is known to belong to this client.
    deaf_ids.push_back(WaitConnected(i + 1));
    Pair(deaf_ids.back());
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (const std::string& id : deaf_ids) {
    // `id` is copied into the thread; the other names are shared by reference and outlive it,
    // since the threads are joined below.
    threads.emplace_back([&, id] {
      while (!stop && !RunAwaitable(hub_->WriteToClient(id, hub::kBinaryMessage, Bytes(256)))) {
      }
    });
  }
  // Programs that stream to their relays.
  for (int i = 0; i < kPairs; ++i) {
    threads.emplace_back([&] {
      asio::io_context ioc;
      tcp::socket socket(ioc);
      boost::system::error_code ec;
      socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      const std::string chunk = Bytes(512);
      while (!ec && !stop) asio::write(socket, asio::buffer(chunk), ec);
    });
  }
  WaitConnected(2 * kPairs);
  std::vector<std::shared_ptr<FakeConn>> streams;
  // The streaming clients connect all at once, so their order is unknown: whichever ids are not
  // among the deaf ones belong to them.
  for (const std::string& id : WaitForEvents("client_connected", 2 * kPairs)) {
    if (std::find(deaf_ids.begin(), deaf_ids.end(), id) == deaf_ids.end()) {
      streams.push_back(Pair(id));
    }
  }
  ASSERT_EQ(streams.size(), std::size_t{kPairs});
  for (auto& relay : streams) EXPECT_TRUE(relay->WaitForWrites(1));

  // Called while `stop` is still false, so the writers on both sides are busy during the teardown.
  // Setting the flag first would let the traffic die down before Stop is tested.
  svc_->Stop();
  stop = true;
  // The joins also check the teardown: a thread still blocked in a write to a client or a socket
  // would hang here.
  for (auto& t : threads) t.join();
  // These programs have read nothing so far, so WaitClosed first drains what was backed up and
  // then meets the end.
  for (auto& c : deaf) EXPECT_TRUE(c->WaitClosed());
  EXPECT_EQ(hub_->ClientCount(), 0);
  EXPECT_EQ(WaitForEvents("client_disconnected", 2 * kPairs).size(), std::size_t{2 * kPairs});
  EXPECT_TRUE(Logged("Kenwood CAT server stopped"));
}

}  // namespace
}  // namespace quillport::kenwood
