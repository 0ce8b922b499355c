// What one broken or hostile peer can cost the server: oversized messages, close frames left
// hanging, unread writes and silence before a request.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "internal/net/server.h"
#include "internal/net/testing/frames.h"
#include "internal/net/testing/http_client.h"
#include "internal/net/testing/ws_client.h"
#include "internal/service/server/cert/testing/pki.h"
#include "tests/support/support.h"

namespace quillport::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr WebSocketLimits kLimits{1024, 64 * 1024};
constexpr ConnectionTimeouts kTimeouts{300ms, 300ms};

// An echo server on /echo with kLimits and kTimeouts; other paths answer "ok".
class BoundsTest : public ::testing::TestWithParam<bool> {
 protected:
  BoundsTest() : server_([this](Request& r) { return handle(r); }, [](const Error&) {}, kTimeouts) {
    EXPECT_FALSE(server_.Listen(0));
    const auto pair = cert::testing::SelfSigned();
    EXPECT_FALSE(server_.UseCertificate(pair.cert_pem, pair.key_pem));
    server_.Run();
  }

  bool tls() const { return GetParam(); }
  std::uint16_t port() const { return server_.Port(); }

  boost::asio::awaitable<void> handle(Request& r) {
    if (r.Path() != "/echo") {
      co_await r.Respond(200, std::string("ok"));
      co_return;
    }
    auto upgraded = co_await r.Upgrade(OriginRule{}, kLimits);
    if (!upgraded.ok()) co_return;
    std::shared_ptr<WebSocket> ws = upgraded.value();
    {
      std::lock_guard lock(mu_);
      last_ws_ = ws;
    }
    for (;;) {
      auto m = co_await ws->ReadMessage();
      if (!m.ok()) {
        std::lock_guard lock(mu_);
        read_errors_.push_back(m.error().Message());
        changed_.notify_all();
        co_return;
      }
      co_await ws->WriteMessage(m.value().type, std::move(m.value().data));
    }
  }

  // A raw connection upgraded on /echo.
  std::unique_ptr<testing::RawConn> upgradedRaw() {
    auto conn = testing::RawConn::Connect(port(), tls());
    EXPECT_TRUE(conn.ok()) << conn.error().Message();
    if (!conn.ok()) return nullptr;
    EXPECT_FALSE(conn.value()->Write(testing::UpgradeRequest("/echo")));
    auto reply = conn.value()->ReadReply();
    EXPECT_TRUE(reply.ok() && reply.value().status == 101u);
    return std::move(conn.value());
  }

  // Waits until the server's read of some WebSocket ended with `error`.
  bool waitReadError(const std::string& error, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] {
      return std::find(read_errors_.begin(), read_errors_.end(), error) != read_errors_.end();
    });
  }
  void forgetReadErrors() {
    std::lock_guard lock(mu_);
    read_errors_.clear();
  }

  void expectEchoWorks() {
    testing::WsOptions options;
    options.tls = tls();
    auto ws = testing::WsClient::Connect(port(), "/echo", options);
    ASSERT_TRUE(ws.ok()) << ws.error().Message();
    const std::string largest(kLimits.max_message_bytes, 'x');
    ASSERT_FALSE(ws.value()->Send(largest));
    auto echoed = ws.value()->Read();
    ASSERT_TRUE(echoed.ok()) << echoed.error().Message();
    EXPECT_EQ(echoed.value().data.size(), largest.size());
  }

  quillport::testing::LogRecorder log_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> read_errors_;
  std::shared_ptr<WebSocket> last_ws_;
  Server server_;
};

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, BoundsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

TEST_P(BoundsTest, OversizedFrameHeaderIsRefusedWith1009AndOnlyThatConnectionEnds) {
  for (const std::uint64_t length :
       {std::uint64_t{1025}, std::uint64_t{1} << 40, std::uint64_t{0x7fffffffffffffff}}) {
    auto conn = upgradedRaw();
    ASSERT_NE(conn, nullptr);
    ASSERT_FALSE(conn->Write(testing::ClientFrameHeader(length)));
    auto answer = conn->ReadUntilClosed(5s);
    ASSERT_TRUE(answer.ok()) << length << ": " << answer.error().Message();
    EXPECT_EQ(answer.value(), testing::ServerClose(1009)) << length;
    EXPECT_TRUE(waitReadError("The WebSocket message exceeded the locally configured limit"))
        << length;
    EXPECT_TRUE(log_.WaitFor([](const std::string& m) {
      return m.starts_with("WebSocket /echo from 127.0.0.1:") &&
             m.ends_with(": message over 1024 bytes, closing with 1009");
    })) << length;
    expectEchoWorks();
    forgetReadErrors();
  }
}

TEST_P(BoundsTest, PeerThatClosesOrBreaksTheProtocolAndStaysSilentIsCutWithinASecond) {
  const struct {
    std::string bytes;
    std::string read_error;
  } cases[] = {
      {testing::ClientClose(1000), "websocket: close 1000"},
      {testing::ClientFrame(0x3, "reserved opcode"),
       "The WebSocket frame contained an illegal opcode"},
  };
  for (const auto& c : cases) {
    auto conn = upgradedRaw();
    ASSERT_NE(conn, nullptr);
    const auto start = Clock::now();
    ASSERT_FALSE(conn->Write(c.bytes));
    // The peer neither reads nor closes: only the server's deadline ends the connection.
    EXPECT_TRUE(waitReadError(c.read_error)) << c.read_error;
    EXPECT_LT(Clock::now() - start, 2500ms) << c.read_error;
    auto rest = conn->ReadUntilClosed(5s);
    EXPECT_TRUE(rest.ok()) << c.read_error;
  }
}

TEST_P(BoundsTest, PeerThatStopsReadingIsClosedAtTheQueueCap) {
  testing::WsOptions options;
  options.tls = tls();
  auto ws = testing::WsClient::Connect(port(), "/echo", options);
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  ASSERT_FALSE(ws.value()->Send("hi"));
  ASSERT_TRUE(ws.value()->Read().ok());
  std::shared_ptr<WebSocket> server_side;
  {
    std::lock_guard lock(mu_);
    server_side = last_ws_;
  }
  ASSERT_NE(server_side, nullptr);

  // Far more than the kernel's socket buffers and the cap together; the client reads nothing.
  constexpr int kMessages = 4000;
  std::mutex results_mu;
  int failed = 0;
  std::promise<void> first_failure;
  for (int i = 0; i < kMessages; ++i) {
    server_side->Enqueue(kBinaryMessage, std::string(8 * 1024, 'q'), [&](Error err) {
      if (!err) return;
      std::lock_guard lock(results_mu);
      if (failed++ == 0) first_failure.set_value();
    });
  }
  ASSERT_EQ(first_failure.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(log_.WaitFor([](const std::string& m) {
    return m.starts_with("WebSocket /echo from 127.0.0.1:") &&
           m.ends_with(": over 65536 bytes waiting to be written, closing");
  }));
  EXPECT_TRUE(waitReadError("use of closed network connection"));
  // Nothing more is kept for the closed connection.
  std::promise<Error> late;
  server_side->Enqueue(kTextMessage, "late", [&](Error err) { late.set_value(err); });
  EXPECT_TRUE(late.get_future().get());
}

TEST_P(BoundsTest, SilentOrSlowConnectionsAreClosedAtTheirDeadlinesAndBlockNobody) {
  std::vector<std::unique_ptr<testing::RawConn>> silent;
  for (int i = 0; i < 50; ++i) {
    auto conn = testing::RawConn::Connect(port());
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    silent.push_back(std::move(conn.value()));
  }
  expectEchoWorks();

  const struct {
    const char* name;
    bool tls;
    std::string bytes;
  } cases[] = {
      {"nothing", false, ""},
      {"part of a method", false, "GE"},
      {"part of a TLS handshake", false, "\x16\x03\x01"},
      {"part of the headers", tls(), "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"idle after a kept-alive request", tls(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto conn = testing::RawConn::Connect(port(), c.tls);
    ASSERT_TRUE(conn.ok()) << c.name << ": " << conn.error().Message();
    if (!c.bytes.empty()) {
      ASSERT_FALSE(conn.value()->Write(c.bytes)) << c.name;
    }
    const auto rest = conn.value()->ReadUntilClosed(3s);
    EXPECT_TRUE(rest.ok()) << c.name << " was not closed";
  }
  for (auto& conn : silent) EXPECT_TRUE(conn->ReadUntilClosed(3s).ok());
}

}  // namespace
}  // namespace quillport::net
