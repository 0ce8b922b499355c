// A soak run of TCI pairings against the real program, started with a temporary APPDATA that
// holds a cached certificate. One console control connection stays active throughout.
//
//   build/<dir>/bench/relay_soak [--cycles=N] [--nofile=N]
//     N cycles (10000 by default), one after another: a TCI client connects, the console opens
//     its relay on "client_connected", 100 numbered messages go each way (half of the client's
//     before the relay exists), and the pairing ends in turn with the client first, the relay
//     first or both at once, by closing handshake or by a dropped connection. Every 1000 cycles
//     it prints the lost, duplicated, reordered and misrouted messages so far (all must be 0)
//     and the program's resident memory and open files (both must stay flat).
//   build/<dir>/bench/relay_soak --hold[=N] [--nofile=N]
//     Opens N pairings (1000 by default), holds them idle, checks each again, and prints how
//     many succeeded with the program's resident memory and open files.
//
// --nofile is the soft open-file limit the program starts with: 1024 by default, the usual
// default of a login session; 0 leaves this shell's limit.
//
// Exit status 0 when every check passed, 1 otherwise.

#include <signal.h>
#include <sys/resource.h>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/net/testing/ports.h"
#include "internal/net/testing/ws_client.h"
#include "tests/support/process.h"
#include "tests/support/seeded_folder.h"
#include "tests/support/support.h"

namespace {

using namespace quillport;
using namespace std::chrono_literals;
using net::testing::WsClient;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 100;
constexpr int kReportEvery = 1000;
constexpr auto kReadTimeout = 5s;

struct Options {
  int cycles = 10000;
  int hold = 0;  // pairings to hold; 0 runs the cycles
  rlim_t nofile = 1024;
};

std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view name) -> std::optional<long> {
      if (!arg.starts_with(name)) return std::nullopt;
      try {
        return std::stol(std::string(arg.substr(name.size())));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    if (auto n = value("--cycles="); n && *n > 0) {
      options.cycles = static_cast<int>(*n);
    } else if (arg == "--hold") {
      options.hold = 1000;
    } else if (auto n = value("--hold="); n && *n > 0) {
      options.hold = static_cast<int>(*n);
    } else if (auto n = value("--nofile="); n && *n >= 0) {
      options.nofile = static_cast<rlim_t>(*n);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// Sets the soft open-file limit, never above the hard one; 0 sets it to the hard one.
void setOpenFileLimit(rlim_t soft) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = soft == 0 || soft > limit.rlim_max ? limit.rlim_max : soft;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The program under test, serving plain and TLS on a free port.
class Program {
 public:
  explicit Program(rlim_t nofile) : port_(net::testing::FreePort()) {
    testing::SeedConfigFolder(
        appdata_.path() / "Quillport",
        {fmt::format(R"({{"tci_server_port":{},"wsjt_server_enabled":false}})", port_)});
    // The program inherits the limit in force when it starts; this process then needs more.
    if (nofile != 0) setOpenFileLimit(nofile);
    process_ = std::make_unique<testing::Process>(
        std::vector<std::string>{QUILLPORT_BINARY},
        std::map<std::string, std::string>{{"APPDATA", appdata_.path().string()},
                                           {"DISPLAY", ""},
                                           {"WAYLAND_DISPLAY", ""},
                                           {"QT_QPA_PLATFORM", ""}});
    setOpenFileLimit(0);
  }

  ~Program() {
    process_->Signal(SIGTERM);
    process_->WaitForStderr("Hub shut down", 10s);
  }

  bool WaitUntilListening() {
    return process_->WaitForStderr(
        fmt::format("Quillport listening on :{} (ws:// and wss://)\n", port_));
  }
  std::uint16_t Port() const { return port_; }
  std::string Stderr() const { return process_->Stderr(); }

  // Resident memory in KiB and open files, as "rss=... KiB files=...".
  std::string Usage() const {
    const std::string proc = fmt::format("/proc/{}", process_->pid());
    long rss = -1;
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
    }
    long files = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      ++files;
    }
    return fmt::format("rss={} KiB files={}", rss, ec ? -1 : files);
  }

 private:
  testing::TempDir appdata_;
  std::uint16_t port_;
  std::unique_ptr<testing::Process> process_;
};

// The text of a message, or "" for none.
std::string textOf(Result<net::Message> m) { return m.ok() ? m.value().data : ""; }

// The console's control connection with an active session.
class Console {
 public:
  static std::unique_ptr<Console> Open(std::uint16_t port) {
    auto control = WsClient::Connect(port, "/control");
    if (!control.ok()) return nullptr;
    auto console = std::make_unique<Console>(std::move(control.value()));
    textOf(console->control_->Read(kReadTimeout));  // hello
    console->control_->Send(R"({"type":"activate","site_name":"Soak","grid":"JO62"})");
    if (textOf(console->control_->Read(kReadTimeout)) != R"({"type":"activated"})") return nullptr;
    return console;
  }
  explicit Console(std::unique_ptr<WsClient> control) : control_(std::move(control)) {}

  // The id in the next event of `type` (for `id` when given); empty when none comes in time.
  std::string Await(std::string_view type, std::string_view id = {}) {
    for (;;) {
      auto m = control_->Read(kReadTimeout);
      if (!m.ok()) return {};
      boost::system::error_code ec;
      const auto event = boost::json::parse(m.value().data, ec);
      if (ec || !event.is_object()) continue;
      const auto* t = event.as_object().if_contains("type");
      const auto* i = event.as_object().if_contains("id");
      if (t == nullptr || i == nullptr || !t->is_string() || !i->is_string()) continue;
      if (t->as_string() == type && (id.empty() || i->as_string() == id)) {
        return std::string(i->as_string());
      }
    }
  }

 private:
  std::unique_ptr<WsClient> control_;
};

struct Tally {
  long lost = 0, duplicated = 0, reordered = 0, misrouted = 0;
  long unclosed = 0;     // a side that was not closed after its peer went
  long unannounced = 0;  // no "client_disconnected" for a client that went
  bool Clean() const {
    return lost + duplicated + reordered + misrouted + unclosed + unannounced == 0;
  }
  std::string Text() const {
    return fmt::format("lost={} duplicated={} reordered={} misrouted={} unclosed={} unannounced={}",
                       lost, duplicated, reordered, misrouted, unclosed, unannounced);
  }
};

std::string numbered(int cycle, int i) { return fmt::format("{}:{}", cycle, i); }

// Reads up to kMessages messages numbered for `cycle` and adds what went wrong to `tally`.
void receive(WsClient& ws, int cycle, Tally& tally) {
  std::set<int> seen;
  int highest = -1;
  for (int n = 0; n < kMessages; ++n) {
    auto m = ws.Read(kReadTimeout);
    if (!m.ok()) break;
    int c = -1, i = -1;
    if (std::sscanf(m.value().data.c_str(), "%d:%d", &c, &i) != 2 || c != cycle || i < 0 ||
        i >= kMessages) {
      ++tally.misrouted;
    } else if (!seen.insert(i).second) {
      ++tally.duplicated;
    } else if (i < highest) {
      ++tally.reordered;
    }
    highest = std::max(highest, i);
  }
  tally.lost += kMessages - static_cast<long>(seen.size());
}

// After its peer went, `ws` must end at once, without a further message.
void expectEnded(WsClient& ws, Tally& tally) {
  auto m = ws.Read(kReadTimeout);
  if (m.ok() || m.error().Message() == "timeout") ++tally.unclosed;
}

enum class Order { kClientFirst, kRelayFirst, kBoth };

// One cycle; the reason when it could not be run at all.
std::string runCycle(int cycle, std::uint16_t port, Console& console, Tally& tally) {
  auto tci = WsClient::Connect(port, "/");
  if (!tci.ok()) return "TCI client: " + tci.error().Message();
  const std::string id = console.Await("client_connected");
  if (id.empty()) return "no client_connected";
  std::unique_ptr<WsClient> client = std::move(tci.value());

  // Half before the relay exists: those wait in the hub.
  for (int i = 0; i < kMessages / 2; ++i) client->Send(numbered(cycle, i));
  auto opened = WsClient::Connect(port, "/client/" + id);
  if (!opened.ok()) return "relay: " + opened.error().Message();
  std::unique_ptr<WsClient> relay = std::move(opened.value());
  for (int i = 0; i < kMessages; ++i) {
    relay->Send(numbered(cycle, i));
    if (i >= kMessages / 2) client->Send(numbered(cycle, i));
  }
  receive(*relay, cycle, tally);
  receive(*client, cycle, tally);

  const auto order = static_cast<Order>(cycle % 3);
  const bool handshake = (cycle / 3) % 2 == 0;
  auto end = [handshake](std::unique_ptr<WsClient>& ws) {
    if (handshake) ws->Close(1000, kReadTimeout);
    ws.reset();
  };
  switch (order) {
    case Order::kClientFirst:
      end(client);
      expectEnded(*relay, tally);
      break;
    case Order::kRelayFirst:
      end(relay);
      expectEnded(*client, tally);
      break;
    case Order::kBoth: {
      auto other = std::async(std::launch::async, [&] { end(relay); });
      end(client);
      other.get();
      break;
    }
  }
  if (console.Await("client_disconnected", id).empty()) ++tally.unannounced;
  return {};
}

int runCycles(const Options& options, Program& program, Console& console) {
  Tally tally;
  const auto start = Clock::now();
  auto report = [&](int done) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("cycles=%d %s %s elapsed=%.1fs\n", done, tally.Text().c_str(),
                program.Usage().c_str(), seconds);
    std::fflush(stdout);
  };
  report(0);
  for (int cycle = 1; cycle <= options.cycles; ++cycle) {
    if (const std::string error = runCycle(cycle, program.Port(), console, tally); !error.empty()) {
      report(cycle - 1);
      std::printf("cycle %d failed: %s\n", cycle, error.c_str());
      return 1;
    }
    if (cycle % kReportEvery == 0 || cycle == options.cycles) report(cycle);
  }
  return tally.Clean() ? 0 : 1;
}

struct Pairing {
  std::unique_ptr<WsClient> client, relay;
};

// One message each way.
bool roundTrip(Pairing& p) {
  return !p.client->Send("ping") && textOf(p.relay->Read(kReadTimeout)) == "ping" &&
         !p.relay->Send("pong") && textOf(p.client->Read(kReadTimeout)) == "pong";
}

int runHold(const Options& options, Program& program, Console& console) {
  std::printf("before: %s\n", program.Usage().c_str());
  std::vector<Pairing> pairings;
  std::string error;
  while (static_cast<int>(pairings.size()) < options.hold && error.empty()) {
    auto client = WsClient::Connect(program.Port(), "/");
    if (!client.ok()) {
      error = "TCI client: " + client.error().Message();
      break;
    }
    const std::string id = console.Await("client_connected");
    if (id.empty()) {
      error = "no client_connected";
      break;
    }
    auto relay = WsClient::Connect(program.Port(), "/client/" + id);
    if (!relay.ok()) {
      error = "relay: " + relay.error().Message();
      break;
    }
    Pairing p{std::move(client.value()), std::move(relay.value())};
    if (!roundTrip(p)) error = "no round trip";
    if (error.empty()) pairings.push_back(std::move(p));
  }
  const int opened = static_cast<int>(pairings.size());
  std::printf("opened %d of %d pairings%s%s: %s\n", opened, options.hold,
              error.empty() ? "" : "; then ", error.c_str(), program.Usage().c_str());
  std::fflush(stdout);

  std::this_thread::sleep_for(5s);
  int alive = 0;
  for (auto& p : pairings) alive += roundTrip(p) ? 1 : 0;
  std::printf("after 5 s idle: %d of %d pairings answer: %s\n", alive, opened,
              program.Usage().c_str());
  pairings.clear();
  int announced = 0;
  while (announced < opened && !console.Await("client_disconnected").empty()) ++announced;
  std::printf("closed: %d of %d announced: %s\n", announced, opened, program.Usage().c_str());
  return opened == options.hold && alive == opened && announced == opened ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: %s [--cycles=N | --hold[=N]] [--nofile=N]\n", argv[0]);
    return 2;
  }
  Program program(options->nofile);
  if (!program.WaitUntilListening()) {
    std::fprintf(stderr, "relay_soak: the program did not start:\n%s", program.Stderr().c_str());
    return 1;
  }
  auto console = Console::Open(program.Port());
  if (!console) {
    std::fprintf(stderr, "relay_soak: no active console session\n");
    return 1;
  }
  return options->hold > 0 ? runHold(*options, program, *console)
                           : runCycles(*options, program, *console);
}
