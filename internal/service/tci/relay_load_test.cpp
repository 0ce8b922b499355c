// Exactly once and in order under load: TCI clients and console relays that connect, send and
// close at random moments, with every message numbered and checked on arrival.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/net/testing/ws_peer.h"
#include "internal/service/server/testing/server_fixture.h"

namespace quillport::tci {
namespace {

namespace asio = boost::asio;
using net::testing::WsPeer;
using namespace std::chrono_literals;

constexpr int kPairings = 60;
constexpr int kLanes = 8;       // pairings under way at once
constexpr int kMessages = 120;  // per direction

enum class Mode { kFull, kClientAborts, kRelayAborts };

// What one pairing does; the client sends it as its first message, so the relay learns it.
struct Plan {
  int pairing = 0;
  Mode mode = Mode::kFull;
  int cut = 0;            // the aborting side stops after this many messages
  bool graceful = false;  // closing handshake, or a dropped connection
  bool client_closes = false;
  std::uint32_t salt = 0;

  std::string Encode() const {
    std::ostringstream out;
    out << "plan " << pairing << ' ' << static_cast<int>(mode) << ' ' << cut << ' ' << graceful
        << ' ' << client_closes << ' ' << salt;
    return out.str();
  }
  static bool Decode(const std::string& text, Plan& p) {
    std::istringstream in(text);
    std::string word;
    int mode = 0;
    in >> word >> p.pairing >> mode >> p.cut >> p.graceful >> p.client_closes >> p.salt;
    p.mode = static_cast<Mode>(mode);
    return in && word == "plan";
  }
};

// Message `seq` of one direction: its type and bytes follow from the number and the salt, so
// the receiver can check both.
net::Message payload(std::uint32_t salt, bool from_client, int seq) {
  const std::uint32_t h = (static_cast<std::uint32_t>(seq) * 2654435761u) ^ salt ^ from_client;
  net::Message m;
  m.type = (h >> 7) % 2 ? hub::kBinaryMessage : hub::kTextMessage;
  m.data = (from_client ? "c" : "r") + std::to_string(seq) + ";";
  if (m.type == hub::kBinaryMessage) m.data.push_back('\0');
  const std::size_t filler = (h >> 11) % 300;
  for (std::size_t i = 0; i < filler; ++i)
    m.data.push_back(static_cast<char>('a' + (seq + i) % 26));
  return m;
}

// A flag one coroutine waits on and another sets, both on one strand.
class Event {
 public:
  explicit Event(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void Set() {
    set_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> Wait() {
    while (!set_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

asio::awaitable<void> pause(std::chrono::microseconds d) {
  if (d.count() == 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

class RelayLoadTest : public server::ServerFixture {
 protected:
  void SetUp() override {
    start();
    seed_ = std::random_device{}();
  }

  // Problems found anywhere; the test fails with all of them.
  void fail(std::string what) {
    std::lock_guard lock(mu_);
    failures_.push_back(std::move(what));
  }
  std::uint32_t random(std::uint32_t below) {
    std::lock_guard lock(mu_);
    return std::uniform_int_distribution<std::uint32_t>(0, below - 1)(rng_);
  }

  // Reads the other side's numbered messages until `want` have come or the connection ends;
  // any gap, repeat, reordering, wrong type or changed byte is a failure. Returns the count.
  asio::awaitable<int> receive(WsPeer& peer, const Plan& plan, bool from_client, int want,
                               const std::string& who) {
    int got = 0;
    while (got < want) {
      auto m = co_await peer.Read();
      if (!m.ok()) break;
      const net::Message expected = payload(plan.salt, from_client, got);
      if (m.value().type != expected.type || m.value().data != expected.data) {
        fail(who + " of pairing " + std::to_string(plan.pairing) + ": message " +
             std::to_string(got) + " is not the expected one: got type " +
             std::to_string(m.value().type) + " \"" + m.value().data.substr(0, 12) + "\"");
        break;
      }
      ++got;
    }
    co_return got;
  }

  asio::awaitable<void> send(WsPeer& peer, const Plan& plan, bool from_client, int count) {
    for (int seq = 0; seq < count; ++seq) {
      if (random(8) == 0) co_await pause(std::chrono::microseconds(random(400)));
      net::Message m = payload(plan.salt, from_client, seq);
      if (co_await peer.Send(m.type, std::move(m.data))) co_return;
    }
  }

  asio::awaitable<void> end(WsPeer& peer, bool graceful) {
    if (graceful) {
      co_await peer.Close(1000, 1s);
    } else {
      peer.Abort();
    }
  }

  // Both sides of a pairing follow the plan: send, receive, and close as it says.
  asio::awaitable<void> side(std::shared_ptr<WsPeer> peer, Plan plan, bool is_client) {
    const bool aborts = plan.mode == (is_client ? Mode::kClientAborts : Mode::kRelayAborts);
    const bool other_aborts = plan.mode != Mode::kFull && !aborts;
    const std::string who = is_client ? "client" : "relay";
    auto ex = co_await asio::this_coro::executor;
    Event sent(ex);
    asio::co_spawn(
        ex,
        [&, peer]() -> asio::awaitable<void> {
          co_await send(*peer, plan, is_client, aborts ? plan.cut : kMessages);
          sent.Set();
        },
        asio::detached);
    if (aborts) {
      co_await sent.Wait();
      co_await end(*peer, plan.graceful);
      co_await receive(*peer, plan, !is_client, kMessages, who);  // ends at once
      co_return;
    }
    const int got = co_await receive(*peer, plan, !is_client, kMessages, who);
    co_await sent.Wait();
    if (!other_aborts && got != kMessages) {
      fail(who + " of pairing " + std::to_string(plan.pairing) + " got " + std::to_string(got) +
           " of " + std::to_string(kMessages) + " messages");
    }
    if (plan.mode == Mode::kFull && plan.client_closes == is_client) {
      co_await end(*peer, plan.graceful);
    } else {
      // The other side ends the pairing; the hub then closes this one.
      auto m = co_await peer->Read();
      if (m.ok()) fail(who + " of pairing " + std::to_string(plan.pairing) + ": extra message");
    }
  }

  asio::awaitable<void> client(Plan plan) {
    auto ex = co_await asio::this_coro::executor;
    const net::testing::WsOptions options;
    auto peer = co_await WsPeer::Connect(ex, port(), "/", options, nullptr);
    if (!peer.ok()) {
      fail("client connect: " + peer.error().Message());
      co_return;
    }
    if (co_await peer.value()->Send(hub::kTextMessage, plan.Encode())) co_return;
    co_await side(peer.value(), plan, true);
  }

  asio::awaitable<void> relay(std::string id) {
    co_await pause(std::chrono::microseconds(random(3000)));
    auto ex = co_await asio::this_coro::executor;
    net::testing::WsOptions options;
    options.origin = server::kConsoleOrigin;
    auto peer = co_await WsPeer::Connect(ex, port(), "/client/" + id, options, nullptr);
    // A client that has already aborted may be gone: 404, or closed at once after the upgrade.
    if (!peer.ok()) co_return;
    auto first = co_await peer.value()->Read();
    if (!first.ok()) co_return;
    Plan plan;
    if (!Plan::Decode(first.value().data, plan)) {
      fail("relay " + id + ": first message is not a plan: " + first.value().data.substr(0, 20));
      co_return;
    }
    co_await side(peer.value(), plan, false);
    relayDone();
  }

  // The console: activates, opens a relay for every client it hears of, notes departures.
  asio::awaitable<void> console(std::shared_ptr<WsPeer> control, asio::io_context& ioc) {
    for (;;) {
      auto m = co_await control->Read();
      if (!m.ok()) co_return;
      hub::ClientEvent e;
      if (json::Decode(m.value().data, e) || e.Kind != "tci") {
        fail("console: unexpected " + m.value().data);
        continue;
      }
      if (e.Type == "client_connected") {
        note(connected_, e.ID);
        asio::co_spawn(asio::make_strand(ioc), relay(e.ID), asio::detached);
      } else if (e.Type == "client_disconnected") {
        note(disconnected_, e.ID);
      }
    }
  }

  // Kept out of the coroutines: no lock is held in a coroutine body.
  void note(std::set<std::string>& ids, const std::string& id) {
    std::lock_guard lock(mu_);
    ids.insert(id);
    changed_.notify_all();
  }
  void relayDone() {
    std::lock_guard lock(mu_);
    ++relays_done_;
  }
  void laneDone() {
    std::lock_guard lock(mu_);
    ++lanes_done_;
    changed_.notify_all();
  }

  std::uint32_t seed_ = 0;
  std::mt19937 rng_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> failures_;
  std::set<std::string> connected_;
  std::set<std::string> disconnected_;
  int relays_done_ = 0;
  int lanes_done_ = 0;
};

TEST_F(RelayLoadTest, EveryMessageArrivesOnceAndInOrder) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  rng_.seed(seed_);
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });

  // The console first, with its session.
  std::promise<std::shared_ptr<WsPeer>> console_ready;
  auto console_strand = asio::make_strand(ioc);
  asio::co_spawn(
      console_strand,
      [&]() -> asio::awaitable<void> {
        const net::testing::WsOptions options;
        auto c = co_await WsPeer::Connect(console_strand, port(), "/control", options, nullptr);
        if (!c.ok()) {
          console_ready.set_value(nullptr);
          co_return;
        }
        auto hello = co_await c.value()->Read();
        co_await c.value()->Send(hub::kTextMessage,
                                 R"({"type":"activate","site_name":"Load","grid":"JO62"})");
        auto activated = co_await c.value()->Read();
        const bool ok =
            hello.ok() && activated.ok() && activated.value().data == R"({"type":"activated"})";
        console_ready.set_value(ok ? c.value() : nullptr);
        if (ok) co_await console(c.value(), ioc);
      },
      asio::detached);
  std::shared_ptr<WsPeer> control = console_ready.get_future().get();
  ASSERT_TRUE(control);

  // Lanes of pairings, one after the other in each lane.
  std::atomic<int> next{0};
  std::vector<Plan> plans(kPairings);
  for (int i = 0; i < kPairings; ++i) {
    Plan& p = plans[i];
    p.pairing = i;
    const std::uint32_t r = rng_() % 4;
    p.mode = r < 2 ? Mode::kFull : (r == 2 ? Mode::kClientAborts : Mode::kRelayAborts);
    p.cut = static_cast<int>(rng_() % kMessages);
    p.graceful = rng_() % 2;
    p.client_closes = rng_() % 2;
    p.salt = rng_();
  }
  for (int lane = 0; lane < kLanes; ++lane) {
    asio::co_spawn(
        asio::make_strand(ioc),
        [&]() -> asio::awaitable<void> {
          for (int i = next++; i < kPairings; i = next++) co_await client(plans[i]);
          laneDone();
        },
        asio::detached);
  }

  // Done when every lane has finished and the console has heard every client leave.
  {
    std::unique_lock lock(mu_);
    const bool finished = changed_.wait_for(lock, 120s, [&] {
      return lanes_done_ == kLanes && connected_.size() == static_cast<std::size_t>(kPairings) &&
             disconnected_ == connected_;
    });
    EXPECT_TRUE(finished) << "lanes done " << lanes_done_ << ", connected " << connected_.size()
                          << ", disconnected " << disconnected_.size();
  }
  asio::post(console_strand, [control] { control->Abort(); });
  work.reset();
  for (auto& t : threads) t.join();

  std::lock_guard lock(mu_);
  EXPECT_TRUE(failures_.empty()) << ::testing::PrintToString(failures_);
  int full = 0;
  for (const Plan& p : plans) full += p.mode == Mode::kFull;
  EXPECT_GE(relays_done_, full);  // every full pairing had its relay
  EXPECT_EQ(server_->Hub->ClientCount(), 0);
}

}  // namespace
}  // namespace quillport::tci
