// The Kenwood bridge with the real local server: a real CAT program (Hamlib's rigctl) reads and
// sets the frequency of a radio that a test console answers on the relay.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "internal/net/testing/ws_peer.h"
#include "internal/service/kenwood/kenwood.h"
#include "internal/service/kenwood/testing/radio.h"
#include "internal/service/server/testing/server_fixture.h"
#include "tests/support/process.h"

namespace quillport::kenwood {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using net::testing::WsClient;
using net::testing::WsPeer;
using namespace std::chrono_literals;

using testing::Radio;

class KenwoodBridgeTest : public server::ServerFixture {
 protected:
  void SetUp() override {
    start();
    cfg_->SetKenwoodServerEnabled(true);
    // Port 0 lets the system pick a free port, which catPort reads back. It is set on the
    // configuration directly because SaveSettings accepts only 1 to 65535.
    cfg_->SetKenwoodServerPort(0);
    kenwood_ = New(cfg_, server_->Hub);
    kenwood_->Start();
    // catPort dereferences Addr without a check, so the tests rely on this having passed.
    ASSERT_TRUE(kenwood_->Addr().has_value());
  }
  // The service stops its listener here, before the base class's members, among them the server
  // whose hub it uses, are destroyed.
  void TearDown() override { kenwood_.reset(); }

  std::uint16_t catPort() const { return kenwood_->Addr()->port(); }

  std::unique_ptr<Service> kenwood_;
};

// The console's side of the radio: answers every CAT command that reaches the relay.
asio::awaitable<void> answer(std::shared_ptr<WsPeer> relay, Radio& radio, int& non_binary) {
  // Holds bytes until a semicolon ends a command, since messages need not match commands: "FA;I"
  // answers "FA" and keeps "I" for the next message.
  std::string pending;
  // Flipped before each reply, so the first command is answered as text and the second as binary.
  // Commands without a reply flip it too.
  bool as_text = false;
  for (;;) {
    auto m = co_await relay->Read();
    if (!m.ok()) co_return;
    non_binary += m.value().type != hub::kBinaryMessage;
    pending += m.value().data;
    for (std::size_t end; (end = pending.find(';')) != std::string::npos;) {
      const std::string reply = radio.Answer(pending.substr(0, end));
      pending.erase(0, end + 1);
      // Either message type reaches the program as raw bytes.
      as_text = !as_text;
      if (!reply.empty()) {
        co_await relay->Send(as_text ? hub::kTextMessage : hub::kBinaryMessage, reply);
      }
    }
  }
}

TEST_F(KenwoodBridgeTest, RigctlReadsAndSetsTheFrequencyThroughTheConsole) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/rigctl"))
      << "rigctl is missing: apt-get install -y libhamlib-utils";

  asio::io_context ioc;
  // Keeps run from returning at once, as the thread may start before the first coroutine gives the
  // context any work.
  auto work = asio::make_work_guard(ioc);
  std::thread io([&] { ioc.run(); });
  Radio radio;
  int non_binary = 0;
  // Guards the two sets below, which the io thread fills and the test thread compares.
  std::mutex ids_mu;
  std::set<std::string> connected, disconnected;
  // Hands the control connection to the test thread; null means that connecting or activating
  // failed.
  std::promise<std::shared_ptr<WsPeer>> ready;

  // The console: a session, and a relay that answers for every Kenwood client.
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        const net::testing::WsOptions control_options;
        auto c = co_await WsPeer::Connect(ioc.get_executor(), port(), "/control", control_options,
                                          nullptr);
        if (!c.ok()) {
          ready.set_value(nullptr);
          co_return;
        }
        std::shared_ptr<WsPeer> control = c.value();
        co_await control->Read();  // hello
        co_await control->Send(hub::kTextMessage,
                               R"({"type":"activate","site_name":"Shack","grid":"FN31pr"})");
        auto activated = co_await control->Read();
        // The test waits for this before it starts rigctl, because the bridge rejects clients
        // while no session is active.
        ready.set_value(activated.ok() ? control : nullptr);
        for (;;) {
          auto m = co_await control->Read();
          if (!m.ok()) co_return;
          hub::ClientEvent e;
          // Decode returns an error, so true means the message did not parse. Such messages and
          // clients of other kinds are skipped.
          if (json::Decode(m.value().data, e) || e.Kind != "kenwood") continue;
          {
            std::lock_guard lock(ids_mu);
            (e.Type == "client_connected" ? connected : disconnected).insert(e.ID);
          }
          if (e.Type != "client_connected") continue;
          net::testing::WsOptions relay_options;
          relay_options.origin = server::kConsoleOrigin;
          auto relay = co_await WsPeer::Connect(ioc.get_executor(), port(), "/client/" + e.ID,
                                                relay_options, nullptr);
          // Each relay is answered in a coroutine of its own, so this loop keeps reading and can
          // hear of the disconnect.
          if (relay.ok())
            asio::co_spawn(ioc, answer(relay.value(), radio, non_binary), asio::detached);
        }
      },
      asio::detached);
  std::shared_ptr<WsPeer> control = ready.get_future().get();
  ASSERT_TRUE(control);

  // rigctl prints its results on standard output; the test reads standard error.
  const std::string command = "exec rigctl -m 2014 -r 127.0.0.1:" + std::to_string(catPort()) +
                              " -C timeout=1000 f F 7074000 f 1>&2";
  // The command reads the frequency, sets it and reads it again, so both values should be printed.
  // Its exec replaces the shell, which makes the exit status rigctl's own.
  quillport::testing::Process rigctl({"/bin/sh", "-c", command}, {});
  const auto status = rigctl.Wait(60s);
  EXPECT_EQ(status, std::optional<int>(0)) << rigctl.Stderr();

  std::vector<std::string> lines;
  {
    std::istringstream in(rigctl.Stderr());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  // Matches whole lines, so a number quoted inside a longer message does not count.
  auto printed = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  };
  EXPECT_TRUE(printed("14074000")) << rigctl.Stderr();  // read from the console's radio
  EXPECT_TRUE(printed("7074000")) << rigctl.Stderr();
  EXPECT_EQ(radio.Frequency(), 7074000);
  const auto commands = radio.Commands();
  // The set command carries the frequency padded to 11 digits: 7074000 becomes 00007074000. The
  // closing semicolon was cut off by answer.
  EXPECT_NE(std::find(commands.begin(), commands.end(), "FA00007074000"), commands.end());

  // rigctl has gone: the console hears of it.
  EXPECT_TRUE(quillport::testing::WaitUntil([&] {
    // Two empty sets are equal as well, so the condition also asks that some client has connected.
    std::lock_guard lock(ids_mu);
    return !connected.empty() && connected == disconnected;
  }));

  // Aborted on the io thread, where the control loop has a read pending. That read then fails and
  // ends the loop, and with the work guard gone run can return and the join can finish.
  asio::post(ioc, [control] { control->Abort(); });
  work.reset();
  io.join();
  // Checked after the join, when no coroutine can still be changing this plain int.
  EXPECT_EQ(non_binary, 0);  // every read of the program went out as a binary message
}

TEST_F(KenwoodBridgeTest, DisablingTCIDropsTCIClientsButNotCATClients) {
  auto console = greeted();
  ASSERT_TRUE(console);
  ASSERT_FALSE(console->Send(R"({"type":"activate","site_name":"Shack","grid":"FN31pr"})"));
  ASSERT_EQ(next(*console), R"({"type":"activated"})");
  // Takes the console's next message, so it must be called in the order in which the clients
  // connect.
  auto idOf = [&](const std::string& kind) {
    hub::ClientEvent e;
    const std::string text = next(*console);
    EXPECT_FALSE(json::Decode(text, e));
    EXPECT_EQ(e.Type, "client_connected") << text;
    EXPECT_EQ(e.Kind, kind) << text;
    return e.ID;
  };
  auto relayFor = [&](const std::string& id) {
    net::testing::WsOptions options;
    options.origin = server::kConsoleOrigin;
    auto r = WsClient::Connect(port(), "/client/" + id, options, nullptr);
    EXPECT_TRUE(r.ok());
    // A failed connection gives null, which the ASSERT on both relays below turns into the end of
    // the test.
    return r.ok() ? std::move(r.value()) : nullptr;
  };

  auto tci = WsClient::Connect(port(), "/");
  ASSERT_TRUE(tci.ok());
  const std::string tci_id = idOf("tci");
  auto tci_relay = relayFor(tci_id);

  asio::io_context ioc;
  tcp::socket cat(ioc);
  cat.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), catPort()));
  // A TCP connect can succeed before the server accepts the socket; this event shows that the
  // bridge has registered the client.
  const std::string cat_id = idOf("kenwood");
  auto cat_relay = relayFor(cat_id);
  ASSERT_TRUE(tci_relay && cat_relay);

  server_->Hub->SetTCIEnabled(false);
  // A failed read is the sign of a closed connection; both the client and its relay must be gone.
  EXPECT_FALSE(tci.value()->Read().ok());
  EXPECT_FALSE(tci_relay->Read().ok());
  hub::ClientEvent gone;
  // This is the console's very next message, so no event about the CAT client came before it.
  EXPECT_FALSE(json::Decode(next(*console), gone));
  EXPECT_EQ(gone.Type, "client_disconnected");
  EXPECT_EQ(gone.ID, tci_id);
  EXPECT_TRUE(logged("tci clients torn down (1 pairs)"));

  // The CAT client still talks both ways.
  asio::write(cat, asio::buffer(std::string("ID;")));
  auto m = cat_relay->Read();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m.value().type, hub::kBinaryMessage);
  EXPECT_EQ(m.value().data, "ID;");
  ASSERT_FALSE(cat_relay->Send("ID019;"));
  std::string answer(6, '\0');
  // Returns only once all six bytes are in, so a reply that arrives in pieces still compares
  // equal.
  asio::read(cat, asio::buffer(answer));
  EXPECT_EQ(answer, "ID019;");
  EXPECT_TRUE(server_->Hub->HasClient(cat_id));
}

}  // namespace
}  // namespace quillport::kenwood
