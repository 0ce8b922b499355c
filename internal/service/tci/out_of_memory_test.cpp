// Memory running out while the server reads a TCI client's message: that client ends with the
// normal clean-up, and the server goes on serving everyone else. Its own program, because it
// replaces the global allocator with one that can be told to fail.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "internal/service/server/testing/server_fixture.h"

namespace {

// While set, allocations of at least this many bytes fail, except on the test's own thread.
std::atomic<std::size_t> g_fail_from{0};
thread_local bool t_exempt = false;

void* allocate(std::size_t n) {
  const std::size_t from = g_fail_from.load(std::memory_order_relaxed);
  if (from != 0 && n >= from && !t_exempt) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace quillport::tci {
namespace {

using net::testing::WsClient;
using net::testing::WsOptions;

constexpr std::size_t kFailFrom = 4 << 20;

class OutOfMemoryTest : public server::ServerFixture {
 protected:
  void SetUp() override {
    t_exempt = true;
    start();
  }
  void TearDown() override { g_fail_from = 0; }

  std::unique_ptr<WsClient> connect(const std::string& target, bool console_origin = false) {
    WsOptions options;
    if (console_origin) options.origin = server::kConsoleOrigin;
    auto c = WsClient::Connect(port(), target, options);
    EXPECT_TRUE(c.ok()) << target << ": " << c.error().Message();
    return c.ok() ? std::move(c.value()) : nullptr;
  }

  // The id in the console's next client event, which must be of `type`.
  static std::string event(WsClient& console, const std::string& type) {
    hub::ClientEvent e;
    const std::string text = next(console);
    EXPECT_FALSE(json::Decode(text, e)) << text;
    EXPECT_EQ(e.Type, type) << text;
    return e.ID;
  }
};

TEST_F(OutOfMemoryTest, AMessageWithNoMemoryForItEndsOnlyItsClient) {
  auto console = greeted();
  ASSERT_TRUE(console);
  ASSERT_FALSE(console->Send(R"({"type":"activate","site_name":"Home","grid":"FN31pr"})"));
  ASSERT_EQ(next(*console), R"({"type":"activated"})");
  const std::string big(2 * kFailFrom, 'x');

  for (const bool paired : {false, true}) {
    SCOPED_TRACE(paired ? "paired" : "before its relay");
    auto client = connect("/");
    ASSERT_TRUE(client);
    const std::string id = event(*console, "client_connected");
    std::unique_ptr<WsClient> relay;
    if (paired) {
      relay = connect("/client/" + id, true);
      ASSERT_TRUE(relay);
      ASSERT_TRUE(
          logged("Relay connection paired: " + id + " (flushed 0 buffered client messages)"));
    }

    g_fail_from = kFailFrom;
    // The server may close before all of it is written.
    (void)client->Send(big, true);
    // The normal end: the console hears, the record goes, both connections close.
    EXPECT_EQ(event(*console, "client_disconnected"), id);
    g_fail_from = 0;
    EXPECT_FALSE(client->Read().ok());
    if (relay) {
      EXPECT_FALSE(relay->Read().ok());
    }
    EXPECT_FALSE(server_->Hub->HasClient(id));
    EXPECT_EQ(server_->Hub->ClientCount(), 0);
    EXPECT_TRUE(loggedPrefix("WebSocket / from 127.0.0.1:")) << "no line for the failed read";
    // The failure stayed with the read: nothing escaped to the server thread.
    for (const auto& m : log_.Messages())
      EXPECT_EQ(m.find("std::bad_alloc"), std::string::npos) << m;
  }

  // The server thread goes on: a new client relays a message as large as the one that failed.
  auto client = connect("/");
  ASSERT_TRUE(client);
  const std::string id = event(*console, "client_connected");
  auto relay = connect("/client/" + id, true);
  ASSERT_TRUE(relay);
  ASSERT_FALSE(client->Send(big, true));
  auto relayed = relay->Read();
  ASSERT_TRUE(relayed.ok()) << relayed.error().Message();
  EXPECT_EQ(relayed.value().data.size(), big.size());
}

}  // namespace
}  // namespace quillport::tci
