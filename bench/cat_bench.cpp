// What the CAT leg costs a logger: a CAT program's set command followed at once by a poll, the
// way a logger tunes and then reads back, through the real program's Kenwood CAT port to a
// console relay that answers polls as the radio does (a set gets no answer), against the same
// client talking straight to that answerer. The client's socket keeps Nagle's algorithm on, as
// rigctl's does: it holds the poll until the set is acknowledged. Then, where Hamlib's rigctl is
// installed, the same with rigctl itself as the client ("F 14074000" then "f", per pair), timed
// per pair over a whole rigctl session less one that only opens the rig.
//
//   build/<dir>/bench/cat_bench [pairs [program]]
//
// `program` runs another build of quillport (an earlier one, say) in place of this build's.

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay_rig.h"
#include "internal/net/prompt_ack.h"
#include "internal/net/testing/ports.h"
#include "internal/net/testing/ws_client.h"
#include "internal/service/kenwood/testing/radio.h"
#include "tests/support/support.h"

namespace {

namespace asio = boost::asio;
using namespace quillport;
using namespace std::chrono_literals;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const std::string kSet = "FA00014074000;";
const std::string kPoll = "FA;";
const std::string kAnswer = "FA00014074000;";
const char kRigctl[] = "/usr/bin/rigctl";

// The radio stand-in, straight on TCP: serves `connections` clients one after the other,
// answering as a TS-2000 and acknowledging at once, as a radio's own interface does.
class DirectAnswerer {
 public:
  explicit DirectAnswerer(int connections)
      : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) serve();
    });
  }
  // After the last client has gone: its end of the connection ends the thread.
  ~DirectAnswerer() { thread_.join(); }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  void serve() {
    boost::system::error_code ec;
    tcp::socket socket(ioc_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    socket.set_option(tcp::no_delay(true), ec);
    kenwood::testing::Radio radio;
    char buffer[512];
    for (;;) {
      const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      if (ec) break;
      net::AckNow(socket.native_handle());
      const std::string answers = radio.Take(std::string_view(buffer, n));
      if (!answers.empty()) asio::write(socket, asio::buffer(answers), ec);
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// The real program with its Kenwood CAT port, and a console whose relay for the CAT client
// answers polls.
class ThroughQuillport {
 public:
  explicit ThroughQuillport(const std::string& program)
      : cat_port_(net::testing::FreePort()),
        program_(
            program, net::testing::FreePort(),
            fmt::format(R"("kenwood_server_enabled":true,"kenwood_server_port":{},)", cat_port_)) {}
  ~ThroughQuillport() {
    done_ = true;
    for (std::thread& answerer : answerers_) answerer.join();
  }

  // False with the reason in `why` when the program or its session did not come up.
  bool Start(std::string& why) {
    if (!program_.Start(why)) return false;
    if (!program_.process().WaitForStderr("Kenwood CAT server listening on ")) {
      why = "the Kenwood CAT port did not listen: " + program_.process().Stderr();
      return false;
    }
    auto console = net::testing::WsClient::Connect(program_.Port(), "/control");
    if (!console.ok()) {
      why = console.error().Message();
      return false;
    }
    console_ = std::move(console.value());
    (void)console_->Read();  // hello
    if (console_->Send(R"({"type":"activate","site_name":"Bench","grid":"JO62"})") ||
        !console_->Read().ok()) {
      why = "no session";
      return false;
    }
    return true;
  }
  std::uint16_t CatPort() const { return cat_port_; }

  // For the next CAT client to connect: opens its relay, which answers as a TS-2000 from then
  // on, until this object goes.
  bool Pair(std::string& why) {
    for (;;) {
      auto event = console_->Read();
      if (!event.ok()) {
        why = "no client_connected: " + event.error().Message();
        return false;
      }
      auto value = boost::json::parse(event.value().data);
      if (value.at("type").as_string() != "client_connected") continue;
      net::testing::WsOptions options;
      options.origin = "https://console.example";
      auto relay = net::testing::WsClient::Connect(
          program_.Port(), "/client/" + std::string(value.at("id").as_string()), options);
      if (!relay.ok()) {
        why = relay.error().Message();
        return false;
      }
      answerers_.emplace_back(
          [this, relay = std::shared_ptr(std::move(relay.value()))] { answer(*relay); });
      return true;
    }
  }

 private:
  void answer(net::testing::WsClient& relay) {
    kenwood::testing::Radio radio;
    while (!done_) {
      auto m = relay.Read(200ms);
      if (!m.ok()) continue;
      const std::string answers = radio.Take(m.value().data);
      if (!answers.empty() && relay.Send(answers, true)) return;
    }
  }

  std::uint16_t cat_port_;
  bench::ProgramProcess program_;
  std::unique_ptr<net::testing::WsClient> console_;
  std::atomic<bool> done_{false};
  std::vector<std::thread> answerers_;
};

struct Figures {
  double p50_ms = 0;
  double p99_ms = 0;
};

// `pairs` set-then-poll pairs from a Nagle-on client, after polls alone settle the connection
// into its interactive pace.
Figures measure(tcp::socket& cat, int pairs) {
  std::string answer(kAnswer.size(), '\0');
  for (int i = 0; i < 20; ++i) {
    asio::write(cat, asio::buffer(kPoll));
    asio::read(cat, asio::buffer(answer));
  }
  std::vector<double> ms;
  for (int i = 0; i < pairs; ++i) {
    const auto start = Clock::now();
    asio::write(cat, asio::buffer(kSet));
    asio::write(cat, asio::buffer(kPoll));
    asio::read(cat, asio::buffer(answer));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// Seconds a rigctl session on `port` takes for `pairs` set-then-poll pairs.
double rigctlSeconds(std::uint16_t port, int pairs, const std::filesystem::path& folder) {
  const auto commands = folder / fmt::format("pairs-{}.txt", pairs);
  {
    std::ofstream out(commands);
    for (int i = 0; i < pairs; ++i) out << "F 14074000\nf\n";
  }
  const std::string command = fmt::format("{} -m 2014 -r 127.0.0.1:{} < '{}' > /dev/null 2>&1",
                                          kRigctl, port, commands.string());
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cat_bench: rigctl failed\n");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Milliseconds per pair of a rigctl session, less the session's own start; `before_each` runs
// before each session starts (to pair it through the program, say).
double rigctlPerPair(std::uint16_t port, int pairs, const std::function<void()>& before_each) {
  testing::TempDir folder;
  std::thread side(before_each);
  const double opening = rigctlSeconds(port, 0, folder.path());
  side.join();
  side = std::thread(before_each);
  const double whole = rigctlSeconds(port, pairs, folder.path());
  side.join();
  return (whole - opening) * 1000 / pairs;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  asio::io_context ioc;
  const auto connect = [&](std::uint16_t port) {
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return socket;  // Nagle's algorithm left on
  };

  const bool with_rigctl = std::filesystem::exists(kRigctl);
  const int rigctl_pairs = pairs;
  Figures direct;
  double direct_rigctl = 0;
  {
    DirectAnswerer answerer(with_rigctl ? 3 : 1);
    {
      tcp::socket cat = connect(answerer.Port());
      direct = measure(cat, pairs);
    }
    if (with_rigctl) direct_rigctl = rigctlPerPair(answerer.Port(), rigctl_pairs, [] {});
  }

  ThroughQuillport quillport(argc > 2 ? argv[2] : QUILLPORT_BINARY);
  std::string why;
  if (!quillport.Start(why)) {
    std::fprintf(stderr, "cat_bench: %s\n", why.c_str());
    return 1;
  }
  tcp::socket cat = connect(quillport.CatPort());
  if (!quillport.Pair(why)) {
    std::fprintf(stderr, "cat_bench: %s\n", why.c_str());
    return 1;
  }
  const Figures relayed = measure(cat, pairs);
  double relayed_rigctl = 0;
  if (with_rigctl) {
    relayed_rigctl = rigctlPerPair(quillport.CatPort(), rigctl_pairs, [&] {
      std::string ignored;
      quillport.Pair(ignored);
    });
  }

  std::printf("set-then-poll pairs from a Nagle-on CAT client, %d each, in ms:\n", pairs);
  std::printf("  %-22s p50 %8.3f   p99 %8.3f\n", "straight to the radio", direct.p50_ms,
              direct.p99_ms);
  std::printf("  %-22s p50 %8.3f   p99 %8.3f\n", "through Quillport", relayed.p50_ms,
              relayed.p99_ms);
  std::printf("  through Quillport, p50 above straight: %.3f ms\n", relayed.p50_ms - direct.p50_ms);
  if (with_rigctl) {
    std::printf("rigctl (TS-2000), \"F 14074000\" then \"f\", %d pairs, ms per pair:\n",
                rigctl_pairs);
    std::printf("  %-22s %8.3f\n  %-22s %8.3f\n", "straight to the radio", direct_rigctl,
                "through Quillport", relayed_rigctl);
  } else {
    std::printf("rigctl not installed (apt-get install -y libhamlib-utils): its run skipped\n");
  }
  return 0;
}
