// The one-port server and its WebSockets, over real loopback sockets, plain and TLS.

#include "internal/net/server.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "internal/net/errors.h"
#include "internal/net/testing/frames.h"
#include "internal/net/testing/http_client.h"
#include "internal/net/testing/ws_client.h"
#include "internal/net/upgrade.h"
#include "internal/net/websocket_streams.h"
#include "internal/service/server/cert/testing/pki.h"
#include "tests/support/support.h"

namespace quillport::net {
namespace {

using namespace std::chrono_literals;
using testing::WsClient;
using testing::WsOptions;

// Limits of the /small route, small enough to reach quickly.
constexpr WebSocketLimits kSmallLimits{1024, 64 * 1024};

// A server with a few routes: /hello answers, /ws echoes (closing on "close-me", throwing on
// "throw", answering nothing that starts with "set:") with room for large messages, /small
// echoes with kSmallLimits, /wait answers after a short piece of work.
class ServerTest : public ::testing::TestWithParam<bool> {
 protected:
  // The order follows the server's contract: listen, install the certificate, run. An Error
  // converts to true on failure, hence EXPECT_FALSE. The certificate is installed in the plain
  // runs too, so both parameter values meet the same server and only the client side differs.
  ServerTest()
      : server_([this](Request& r) { return handle(r); },
                [this](const Error& err) { note("accept: " + err.Message()); }) {
    EXPECT_FALSE(server_.Listen(0));
    const auto pair = cert::testing::SelfSigned();
    EXPECT_FALSE(server_.UseCertificate(pair.cert_pem, pair.key_pem));
    server_.Run();
  }

  bool tls() const { return GetParam(); }
  WsOptions options() const {
    WsOptions o;
    o.tls = tls();
    return o;
  }
  std::uint16_t port() const { return server_.Port(); }

  // Runs on the server's thread while the test body runs on its own, so whatever the two share
  // (notes_, last_ws_, waiting_) is touched only under mu_, and no lock is held across a co_await.
  boost::asio::awaitable<void> handle(Request& r) {
    if (r.Path() == "/hello") {
      co_await r.Respond(200, "hello " + std::string(r.Method()));
    } else if (r.Path() == "/wait") {
      {
        std::lock_guard lock(mu_);
        waiting_ = true;
      }
      waiting_changed_.notify_all();
      // The timer suspends this coroutine without blocking the thread that serves the other
      // connections. With as_tuple a cancelled wait comes back as an error code, not an exception,
      // so the answer is still attempted.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 300ms);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_await r.Respond(200, std::string("done"));
    } else if (r.Path() == "/ws" || r.Path() == "/small") {
      const OriginRule rule{{std::string("https://console.example")}, false};
      // 32 << 20 is 33,554,432 and 64 << 20 is 67,108,864, so the 17 MiB message of the echo test
      // (17,825,792 bytes) fits below both numbers.
      const WebSocketLimits limits =
          r.Path() == "/ws" ? WebSocketLimits{32 << 20, 64 << 20} : kSmallLimits;
      auto upgraded = co_await r.Upgrade(rule, limits);
      if (!upgraded.ok()) {
        // By now Upgrade has answered the client itself with the refusal's status and body, so the
        // handler only records the reason and must not respond again.
        note("upgrade: " + upgraded.error().Message());
        co_return;
      }
      std::shared_ptr<WebSocket> ws = upgraded.value();
      note(fmt::format("open: {} {}, Host header {}", r.Method(), r.Target(),
                       r.Header("Host") ? "kept" : "let go"));
      {
        std::lock_guard lock(mu_);
        // Stored before the echo starts: once a client has its first echo back, lastWebSocket() is
        // certain to return the server's side of that connection. The fixture's copy also keeps
        // the WebSocket object alive until it is replaced or reset.
        last_ws_ = ws;
      }
      // Both ways of serving an open connection: /ws hands it over, /small stays in the handler.
      if (r.Path() == "/ws") {
        // After the hand-over this handler returns while echo goes on by itself. With /small the
        // handler stays suspended for as long as the connection is open. ws is moved in both
        // branches, so nothing after them may use it.
        r.HandOver(echo(std::move(ws)));
      } else {
        co_await echo(std::move(ws));
      }
    } else {
      co_await r.RespondError(404, std::string_view("404 page not found"));
    }
  }

  // Takes the pointer by value so that the coroutine holds its own reference while suspended. Each
  // write is awaited before the next read, which keeps the echoes in the order of the messages.
  // The loop ends only on a failed read or on the "throw" message.
  boost::asio::awaitable<void> echo(std::shared_ptr<WebSocket> ws) {
    for (;;) {
      auto m = co_await ws->ReadMessage();
      if (!m.ok()) {
        note("read: " + m.error().Message());
        co_return;
      }
      if (m.value().data == "close-me") {
        co_await ws->WriteClose(1008, std::string("go away"));
        // Goes back to reading rather than returning: the read that follows the close fails, and
        // that failure is what writes the "read: " note and ends the coroutine.
        continue;
      }
      if (m.value().data == "close-then-write") {
        // Both on the connection's own thread: the write must not overtake the close.
        ws->Close();
        const Error err = co_await ws->WriteMessage(kTextMessage, "after the close");
        note("close-then-write: " + (err ? err.Message() : std::string("written")));
        continue;
      }
      // Leaves echo as an exception. On /ws that is the handed-over coroutine, so the error
      // reaches the server's own logging and not handle().
      if (m.value().data == "throw") throw std::runtime_error("the echo threw");
      if (m.value().data.starts_with("set:")) continue;
      co_await ws->WriteMessage(m.value().type, std::move(m.value().data));
    }
  }

  void note(std::string line) {
    std::lock_guard lock(mu_);
    notes_.push_back(std::move(line));
    notes_changed_.notify_all();
  }
  // Waits for a note starting with `prefix` and returns it.
  std::string waitNote(const std::string& prefix) {
    std::unique_lock lock(mu_);
    std::string found;
    // The predicate is checked before the first wait, so a note written earlier is found at once.
    // Notes are not consumed: a second call with the same prefix returns the same, earliest match
    // unless notes_ is cleared in between. After 10 s without a match the result is an empty
    // string.
    notes_changed_.wait_for(lock, 10s, [&] {
      for (const auto& n : notes_) {
        // rfind with position 0 can match only at the start, which makes this a prefix test that
        // does not search the rest of the line.
        if (n.rfind(prefix, 0) == 0) {
          found = n;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::shared_ptr<WebSocket> lastWebSocket() {
    std::lock_guard lock(mu_);
    return last_ws_;
  }
  // A client on /ws whose first message has been echoed, and the server's side of it.
  struct Echoed {
    std::unique_ptr<WsClient> client;
    std::shared_ptr<WebSocket> server_side;
  };
  // The round trip of "hi" is what makes lastWebSocket() reliable, since the upgrade reply alone
  // could arrive before the handler has stored its pointer. On failure both members are null, so
  // callers check server_side or use the client only after success.
  Echoed echoedWebSocket() {
    auto ws = WsClient::Connect(port(), "/ws", options());
    if (!ws.ok()) return {};
    if (ws.value()->Send("hi") || !ws.value()->Read().ok()) return {};
    return {std::move(ws.value()), lastWebSocket()};
  }

  std::mutex mu_;
  std::condition_variable notes_changed_;
  std::vector<std::string> notes_;
  std::shared_ptr<WebSocket> last_ws_;
  bool waiting_ = false;
  std::condition_variable waiting_changed_;
  // Declared last so that it is constructed after the mutex, the conditions and the notes its
  // callbacks use, and destroyed before them. Its destructor joins the server's thread, so no
  // callback can run on members that are already gone.
  Server server_;
};

// Each TEST_P below runs twice, with false as "Plain" and with true as "TLS"; tls() returns that
// value.
INSTANTIATE_TEST_SUITE_P(PlainAndTLS, ServerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

TEST_P(ServerTest, AnswersRequestsAndKeepsConnectionsAlive) {
  auto conn = testing::RawConn::Connect(port(), tls());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  // All three requests use one connection, so a server that closed after an answer would fail the
  // second round. Each states an empty body with Content-Length: 0, so the next request's start is
  // unambiguous.
  for (const char* method : {"GET", "POST", "GET"}) {
    ASSERT_FALSE(conn.value()->Write(
        fmt::format("{} /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", method)));
    auto reply = conn.value()->ReadReply();
    ASSERT_TRUE(reply.ok()) << method << ": " << reply.error().Message();
    EXPECT_EQ(reply.value().status, 200u);
    EXPECT_EQ(reply.value().Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.value().body, "hello " + std::string(method));
  }
  // HEAD: the length of the body without the body. HTTP/1.0 without keep-alive: closed after.
  ASSERT_FALSE(conn.value()->Write("HEAD /hello HTTP/1.0\r\n\r\n"));
  auto rest = conn.value()->ReadUntilClosed();
  ASSERT_TRUE(rest.ok()) << rest.error().Message();
  EXPECT_EQ(rest.value().rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << rest.value();
  // The handler's body would be "hello HEAD", five letters, a space and four letters, which gives
  // 10. The check after this one shows that the reply ends with the blank line, so those 10 bytes
  // were announced but not sent.
  EXPECT_NE(rest.value().find("Content-Length: 10\r\n"), std::string::npos) << rest.value();
  EXPECT_EQ(rest.value().substr(rest.value().size() - 4), "\r\n\r\n") << rest.value();
}

TEST_P(ServerTest, MalformedRequestGets400AndClose) {
  auto conn = testing::RawConn::Connect(port(), tls());
  ASSERT_TRUE(conn.ok());
  // The second line has no colon and so cannot be a header field. The reply is read until the
  // connection ends, so the test also fails if the server answers 400 but keeps the connection
  // open.
  ASSERT_FALSE(conn.value()->Write("GET /hello HTTP/1.1\r\nBad Header Line\r\n\r\n"));
  auto rest = conn.value()->ReadUntilClosed();
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest.value().rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << rest.value();
}

TEST_P(ServerTest, WebSocketEchoKeepsTypesAndLargeMessagesWithinTheLimit) {
  auto ws = WsClient::Connect(port(), "/ws", options());
  // The streamed text, waitNote included, is evaluated only when the assertion fails, so a
  // successful run does not wait 10 s for a note that never comes.
  ASSERT_TRUE(ws.ok()) << ws.error().Message() << waitNote("upgrade");
  // An open connection keeps no headers of its request, only what its log lines name.
  EXPECT_EQ(waitNote("open:"), "open: GET /ws, Host header let go");
  ASSERT_FALSE(ws.value()->Send("text one"));
  // The length is given because the data starts with a zero byte, where a plain C string would
  // end. The second argument sends it as a binary message, which is expected back as type 2.
  ASSERT_FALSE(ws.value()->Send(std::string("\x00\x01\xff", 3), true));
  // Around the room a waiting read starts with, where a message is read in more than one step.
  auto patterned = [](std::size_t size) {
    std::string s(size, '\0');
    // The values step by 7 and wrap at 251: index 35 gives 245 and index 36 gives 1. The pattern
    // repeats every 251 bytes, which does not divide power-of-two buffer sizes, so a chunk that
    // was lost, doubled or swapped at such a boundary shows up as a difference.
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 % 251);
    return s;
  };
  constexpr std::size_t kRoom = detail::kIdleReadRoom;
  const std::string at_room = patterned(kRoom), past_room = patterned(kRoom + 1),
                    frames = patterned(5000);
  for (const std::string* m : {&at_room, &past_room, &frames}) {
    ASSERT_FALSE(ws.value()->Send(*m, true));
  }
  // Larger than the usual 16 MiB default limit of WebSocket layers, within the route's.
  const std::string big(17 * 1024 * 1024, 'x');
  ASSERT_FALSE(ws.value()->Send(big));
  const struct {
    std::int64_t type;
    std::string data;
  } want[] = {{1, "text one"}, {2, std::string("\x00\x01\xff", 3)},
              {2, at_room},    {2, past_room},
              {2, frames},     {1, big}};
  for (const auto& w : want) {
    auto m = ws.value()->Read(60s);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(m.value().type, w.type);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of data.
    // The 60 s read time-out above leaves room for the largest message.
    EXPECT_TRUE(m.value().data == w.data) << "message of " << w.data.size() << " bytes differs";
  }
}

TEST_P(ServerTest, PingGetsPongAndPeerCloseIsEchoed) {
  auto ws = WsClient::Connect(port(), "/ws", options());
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  ASSERT_FALSE(ws.value()->Ping("are you there"));
  ASSERT_FALSE(ws.value()->Send("after ping"));
  auto echoed = ws.value()->Read();
  ASSERT_TRUE(echoed.ok());
  // The ping was sent before the text and the server answers in order, so once the echo has been
  // read the pong must already have been recorded and no separate wait is needed.
  EXPECT_EQ(ws.value()->Pongs(), std::vector<std::string>{"are you there"});

  auto code = ws.value()->Close(4001);
  ASSERT_TRUE(code.ok()) << code.error().Message();
  EXPECT_EQ(code.value(), 4001);
  EXPECT_EQ(waitNote("read: "), "read: websocket: close 4001");
}

// With Nagle's algorithm on, the client's system holds back the small "poll" until the "set:"
// before it is acknowledged. The handler sends no answer to "set:" that could carry the ACK, so a
// delayed ACK on the server's side would stall the pair.
TEST_P(ServerTest, ASetFollowedAtOnceByAPollIsAnsweredWithoutADelayedAckStall) {
  if (quillport::testing::UnderWine())
    GTEST_SKIP() << "Wine's sockets keep the host's delayed ACKs";
  WsOptions nagle = options();
  nagle.nagle = true;  // as some TCI applications' sockets have it
  auto ws = WsClient::Connect(port(), "/ws", nagle);
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  // Polls alone first: the connection settles into the interactive pace at which a system
  // delays its ACKs.
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(ws.value()->Send("poll"));
    ASSERT_TRUE(ws.value()->Read().ok());
  }
  std::vector<std::chrono::steady_clock::duration> pairs;
  for (int i = 0; i < 9; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(ws.value()->Send("set:vfo:0,0,14074000;"));  // no answer
    ASSERT_FALSE(ws.value()->Send("poll"));
    auto answer = ws.value()->Read();
    ASSERT_TRUE(answer.ok()) << answer.error().Message();
    // "set:" is answered with nothing, so the first message to arrive has to be the echo of
    // "poll"; the time measured covers both sends and that one answer.
    EXPECT_EQ(answer.value().data, "poll");
    pairs.push_back(std::chrono::steady_clock::now() - start);
  }
  // A stall is the delayed-ACK timer, 40 ms or more; an answer without one takes a few ms.
  std::sort(pairs.begin(), pairs.end());
  // The median of nine pairs is index 4 after sorting, so up to four pairs slowed by a busy
  // machine do not fail the test. The 20 ms limit is half of the shortest stall.
  EXPECT_LT(pairs[pairs.size() / 2], 20ms);
}

// A peer's frames as one burst and cut at every kind of place: messages of many sizes (one
// larger than a read ahead), pings among them, and bytes after its close frame. Every message
// comes back whole and in order, each ping gets its pong in place, and nothing after the close
// is taken.
TEST_P(ServerTest, FramesReadTogetherOrInPiecesAreEchoedWholeAndInOrder) {
  std::string sent = testing::UpgradeRequest("/ws", "https://console.example");
  const std::size_t upgrade_bytes = sent.size();
  std::string expected;
  for (int i = 0; i < 120; ++i) {
    const std::uint8_t opcode = i % 3 == 0 ? 0x1 : 0x2;
    // The number is cut or padded to the wanted size: i = 0 gives an empty message, i = 1 gives
    // "0001" and 33 times 'b' (37 bytes), i = 41 gives 1517 % 1500 = 17 bytes, and i = 60 gives
    // 81,920. All of it is ASCII, so the text frames are valid UTF-8.
    std::string payload = fmt::format("{:04}", i);
    payload.resize(i == 60 ? 80 * 1024 : static_cast<std::size_t>(i * 37 % 1500),
                   static_cast<char>('a' + i % 26));
    sent += testing::ClientFrame(opcode, payload);
    expected += testing::ServerFrame(opcode, payload);
    // True for i = 20, 60 and 100; the second ping comes directly after the largest message.
    // Opcode 0x9 is a ping and 0xA the pong, which must carry the same payload.
    if (i % 40 == 20) {
      sent += testing::ClientFrame(0x9, fmt::format("ping {}", i));
      expected += testing::ServerFrame(0xA, fmt::format("ping {}", i));
    }
  }
  // The text frame after the close is added to what is sent but not to what is expected, so an
  // echo of it would make the answer too long.
  sent += testing::ClientClose(1000) + testing::ClientFrame(0x1, "after the close");
  expected += testing::ServerClose(1000);

  // The first size sends everything after the upgrade in one write. 13 bytes cut through frame
  // headers and masks as well as payloads, and 70,000 is less than the largest message, so that
  // one is split too.
  for (const std::size_t piece :
       {sent.size(), std::size_t{13}, std::size_t{1499}, std::size_t{70000}}) {
    auto conn = testing::RawConn::Connect(port(), tls());
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    // The upgrade request alone: the answer to it is not part of what is compared.
    ASSERT_FALSE(conn.value()->Write(std::string_view(sent).substr(0, upgrade_bytes)));
    auto reply = conn.value()->ReadReply();
    ASSERT_TRUE(reply.ok() && reply.value().status == 101u) << piece;
    for (std::size_t at = upgrade_bytes; at < sent.size(); at += piece) {
      ASSERT_FALSE(conn.value()->Write(std::string_view(sent).substr(at, piece))) << piece;
    }
    auto answer = conn.value()->ReadUntilClosed();
    ASSERT_TRUE(answer.ok()) << piece << ": " << answer.error().Message();
    // The size is asserted first, so a missing or extra frame stops the test with two numbers; the
    // contents are then compared without printing them.
    ASSERT_EQ(answer.value().size(), expected.size()) << piece;
    EXPECT_TRUE(answer.value() == expected) << piece;
  }
}

TEST_P(ServerTest, ServerCloseFrameCarriesCodeAndReason) {
  auto ws = WsClient::Connect(port(), "/ws", options());
  ASSERT_TRUE(ws.ok());
  ASSERT_FALSE(ws.value()->Send("close-me"));
  auto m = ws.value()->Read();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "close 1008: go away");
}

TEST_P(ServerTest, CloseFromAnotherThreadEndsTheReadAndLaterWritesFail) {
  const Echoed echoed = echoedWebSocket();
  const auto& ws = echoed.client;
  const auto& server_side = echoed.server_side;
  ASSERT_NE(server_side, nullptr);
  EXPECT_TRUE(IsLoopback(server_side->RemoteEndpoint().address()));

  // Joined at once: Close runs on a thread that is not the server's and has returned before
  // anything is checked. Its effect still shows on the server's thread, where the pending
  // ReadMessage fails and echo notes the error.
  std::thread([&] { server_side->Close(); }).join();
  EXPECT_EQ(waitNote("read: "), "read: use of closed network connection");
  // No close frame: the socket just ends.
  auto m = ws->Read();
  ASSERT_FALSE(m.ok());
  // The client reports a received close frame as text that starts with "close", such as "close
  // 1008: go away". The error here must not start that way.
  EXPECT_EQ(m.error().Message().rfind("close", 0), std::string::npos) << m.error().Message();

  std::promise<Error> result;
  server_side->Enqueue(kTextMessage, "too late", [&](Error err) { result.set_value(err); });
  // Waiting for the callback before leaving the test keeps the promise, which the callback
  // captures by reference, alive until it has been used.
  auto err = result.get_future().get();
  EXPECT_TRUE(err);
}

TEST_P(ServerTest, AWriteAfterACloseOnTheSameThreadFailsAndSendsNothing) {
  const Echoed echoed = echoedWebSocket();
  const auto& ws = echoed.client;
  ASSERT_FALSE(ws->Send("close-then-write"));
  EXPECT_EQ(waitNote("close-then-write: "), "close-then-write: use of closed network connection");
  auto m = ws->Read();
  EXPECT_FALSE(m.ok()) << "got " << m.value().data;
}

// The rest of a handler, handed over, fails like a handler: logged, and its connection ends
// once nothing holds it any more.
TEST_P(ServerTest, AnExceptionFromAHandedOverConnectionIsLoggedAndEndsIt) {
  const quillport::testing::LogRecorder log;
  Echoed echoed = echoedWebSocket();
  ASSERT_NE(echoed.server_side, nullptr);
  {
    // The fixture and the Echoed value each hold a reference, and either would keep the connection
    // open after the exception. Both are dropped before "throw" is sent. The lock is needed
    // because the handler writes last_ws_ on the server's thread.
    std::lock_guard lock(mu_);
    last_ws_.reset();
  }
  echoed.server_side.reset();
  ASSERT_FALSE(echoed.client->Send("throw"));
  EXPECT_TRUE(log.WaitForMessage("Serving GET /ws failed: the echo threw"));
  EXPECT_FALSE(echoed.client->Read().ok());
}

// A writer that still holds a connection once its server has stopped is told so at once
// rather than waiting for threads that have ended.
TEST_P(ServerTest, WritesAfterShutdownFailAtOnce) {
  const Echoed echoed = echoedWebSocket();
  const auto& server_side = echoed.server_side;
  ASSERT_NE(server_side, nullptr);
  server_.Shutdown(0s);

  std::promise<Error> result;
  server_side->Enqueue(kTextMessage, "after", [&](Error err) { result.set_value(err); });
  auto done = result.get_future();
  // Checked with a time limit before get(), which would block forever if the callback were never
  // called after the server's thread has ended.
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get().Is(ErrClosed));
}

TEST_P(ServerTest, EnqueuedMessagesFromManyThreadsArriveWholeAndInOrderPerThread) {
  const Echoed echoed = echoedWebSocket();
  const auto& ws = echoed.client;
  const auto& server_side = echoed.server_side;
  ASSERT_NE(server_side, nullptr);
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    // Each thread numbers its own messages from 0 to 199, which gives 800 messages in all.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        server_side->Enqueue(kTextMessage,
                             fmt::format("{}:{}:{}", t, i, std::string(500, 'a' + t)));
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto m = ws->Read();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(m.value().data.c_str(), "%d:%d:", &t, &i), 2) << m.value().data;
    // The order is promised per thread only: "2:0:" may come before or after "1:5:", but "2:1:"
    // must follow "2:0:". next[t] holds the number due from thread t, and comparing the whole text
    // shows that messages were not mixed.
    EXPECT_EQ(i, next[t]++) << "thread " << t;
    EXPECT_EQ(m.value().data, fmt::format("{}:{}:{}", t, i, std::string(500, 'a' + t)));
  }
  for (auto& w : writers) w.join();
}

TEST_P(ServerTest, UpgradeRefusalsAnswerStatusBodyAndVersionHeader) {
  // A well-formed key, used by five of the six cases so that each fails for one reason only: no
  // Connection header, no Upgrade header, version 12, method PUT, or a foreign origin. The fourth
  // case brings its own malformed key.
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const struct {
    std::string request;
    unsigned status;
    std::string body;
  } cases[] = {
      {"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n" + key +
           "\r\n",
       400, "Bad Request\n"},
      {"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n" + key +
           "\r\n",
       400, "Bad Request\n"},
      {"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 12\r\n" +
           key + "\r\n",
       400, "Bad Request\n"},
      {"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: nope\r\n\r\n",
       400, "Bad Request\n"},
      {"PUT /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nContent-Length: 0\r\n" +
           key + "\r\n",
       405, "Method Not Allowed\n"},
      {"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nOrigin: https://evil.example\r\n" +
           key + "\r\n",
       403, "Forbidden\n"},
  };
  for (const auto& c : cases) {
    auto reply = testing::Fetch(port(), c.request, tls());
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    EXPECT_EQ(reply.value().status, c.status) << c.request;
    EXPECT_EQ(reply.value().body, c.body) << c.request;
    EXPECT_EQ(reply.value().Header("Sec-Websocket-Version"), "13") << c.request;
    EXPECT_EQ(reply.value().Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.value().Header("X-Content-Type-Options"), "nosniff");
    // The note is written after Upgrade has sent its answer, so it may come later than the reply
    // and has to be waited for.
    EXPECT_NE(waitNote("upgrade: websocket: "), "") << c.request;
    std::lock_guard lock(mu_);
    // Without clearing, the next case would find this one's note and pass even if it wrote none.
    // The lock is taken only after waitNote, which locks the same mutex itself.
    notes_.clear();
  }
}

TEST_P(ServerTest, AllowedOriginUpgradesAndNoCompressionOrSubprotocolIsNegotiated) {
  const std::string request =
      "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nOrigin: https://console.example\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
      "Sec-WebSocket-Protocol: chat\r\n\r\n";
  auto reply = testing::Fetch(port(), request, tls());
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(reply.value().status, 101u);
  // The accept value is computed from the request's key as RFC 6455 lays down, so it is fixed for
  // this key. The Connection header is a list here, so "Upgrade" has to be found behind
  // "keep-alive".
  EXPECT_EQ(reply.value().Header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_FALSE(reply.value().HasHeader("Sec-WebSocket-Extensions"));
  EXPECT_FALSE(reply.value().HasHeader("Sec-WebSocket-Protocol"));
}

TEST_P(ServerTest, JunkIsClosedWithoutAnswerAndSilentClientsBlockNobody) {
  // A silent client, and one that sent only part of a method name.
  auto silent = testing::RawConn::Connect(port());
  ASSERT_TRUE(silent.ok());
  auto partial = testing::RawConn::Connect(port());
  ASSERT_TRUE(partial.ok());
  ASSERT_FALSE(partial.value()->Write("GE"));

  auto junk = testing::RawConn::Connect(port());
  ASSERT_TRUE(junk.ok());
  ASSERT_FALSE(junk.value()->Write("FA;"));
  auto answer = junk.value()->ReadUntilClosed();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(answer.value(), "");

  // One thread serves all connections, so this answer shows that waiting for the first bytes of
  // the two open connections above does not block it.
  auto reply = testing::Get(port(), "/hello", tls());
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(reply.value().body, "hello GET");

  // The partial method still completes into a served request.
  ASSERT_FALSE(partial.value()->Write("T /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto late = partial.value()->ReadReply();
  ASSERT_TRUE(late.ok()) << late.error().Message();
  EXPECT_EQ(late.value().body, "hello GET");
}

TEST_P(ServerTest, ShutdownWaitsForRequestsInProgressAndClosesTheRest) {
  auto idle = testing::RawConn::Connect(port(), tls());
  ASSERT_TRUE(idle.ok());
  ASSERT_FALSE(idle.value()->Write("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.value()->ReadReply().ok());
  // Open connections served both ways: handed over, and within their handler.
  auto ws = WsClient::Connect(port(), "/ws", options());
  ASSERT_TRUE(ws.ok());
  auto in_handler = WsClient::Connect(port(), "/small", options());
  ASSERT_TRUE(in_handler.ok());
  auto busy = testing::RawConn::Connect(port(), tls());
  ASSERT_TRUE(busy.ok());
  ASSERT_FALSE(busy.value()->Write("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    // Shutdown must not start before the server has entered the /wait handler, or there would be
    // no request in progress to wait for.
    std::unique_lock lock(mu_);
    ASSERT_TRUE(waiting_changed_.wait_for(lock, 10s, [&] { return waiting_; }));
  }

  // The grace of 2 s exceeds the handler's 300 ms, so "done" is sent before this returns; the
  // client then reads it from its own receive buffer.
  server_.Shutdown(2s);
  auto reply = busy.value()->ReadReply();
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(reply.value().body, "done");
  EXPECT_TRUE(busy.value()->ReadUntilClosed().ok());
  EXPECT_TRUE(idle.value()->ReadUntilClosed().ok());
  EXPECT_FALSE(ws.value()->Read().ok());
  EXPECT_FALSE(in_handler.value()->Read().ok());
  EXPECT_EQ(waitNote("accept: "),
            "accept: accept tcp :" + std::to_string(port()) + ": use of closed network connection");
  // The listener is gone as well, so a new connection to the port is refused.
  EXPECT_FALSE(testing::RawConn::Connect(port()).ok());
}

TEST(ServerListenTest, ReachableOverIPv4AndIPv6AndBusyPortIsAnError) {
  Server server(
      [](Request& r) -> boost::asio::awaitable<void> {
        co_await r.Respond(200, std::string("ok"));
      },
      [](const Error&) {});
  ASSERT_FALSE(server.Listen(0));
  server.Run();
  for (const char* host : {"127.0.0.1", "::1"}) {
    WsOptions options;
    options.host = host;
    auto ws = WsClient::Connect(server.Port(), "/", options);
    // The handler answers plainly: the upgrade is refused, yet the server was reached.
    ASSERT_FALSE(ws.ok());
    // The client's error names the status it got in place of 101, so finding 200 in it proves that
    // this address reached the handler.
    EXPECT_NE(ws.error().Message().find("200"), std::string::npos)
        << host << ": " << ws.error().Message();
  }
  Server second([](Request&) -> boost::asio::awaitable<void> { co_return; }, [](const Error&) {});
  Error err = second.Listen(server.Port());
  ASSERT_TRUE(err);
  // Only the prefix is compared, as the rest is the system's own wording for a port in use.
  EXPECT_EQ(err.Message().rfind("listen tcp :" + std::to_string(server.Port()) + ": ", 0), 0u)
      << err.Message();
}

TEST(ServerListenTest, WithoutCertificateTLSConnectionsAreClosed) {
  Server server(
      [](Request& r) -> boost::asio::awaitable<void> {
        co_await r.Respond(200, std::string("ok"));
      },
      [](const Error&) {});
  ASSERT_FALSE(server.Listen(0));
  // Loading fails and returns an error, yet the server can still run: TLS connections are closed
  // while plain ones on the same port are served, as the two requests below show.
  EXPECT_TRUE(server.UseCertificate("not a certificate", "not a key"));
  server.Run();
  EXPECT_FALSE(testing::Get(server.Port(), "/", true).ok());
  auto plain = testing::Get(server.Port(), "/");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value().body, "ok");
}

}  // namespace
}  // namespace quillport::net
