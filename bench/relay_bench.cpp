// What the relay costs: a TCI client's messages through Quillport to an echoing console relay
// and back, against a direct WebSocket echo served by the same server code with no relay, on
// loopback over plain ws. Quillport (the local server with its hub) and the direct echo server
// run in a child process, so its resident memory is measured alone; every client runs here on
// one io thread.
//
//   build/<dir>/bench/relay_bench 2>/dev/null
//
// The table after the benchmark output gives each relayed figure as a ratio of the direct one.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/config/config.h"
#include "internal/net/request.h"
#include "internal/net/server.h"
#include "internal/net/testing/client.h"
#include "internal/service/hub/hub.h"
#include "internal/service/server/server.h"
#include "internal/service/tci/tci.h"
#include "internal/service/tci/testing/ws_peer.h"

namespace {

namespace asio = boost::asio;
using namespace quillport;
using tci::testing::WsPeer;
using Clock = std::chrono::steady_clock;

constexpr hub::MessageType kText = hub::kTextMessage;
constexpr hub::MessageType kBinary = hub::kBinaryMessage;
// About the size of a TCI command with its arguments.
const std::string kCommand = "vfo:0,0,14074000;modulation:0,usb;trx:0,false;drive:0,50;xx;";

// ---- the child: Quillport and the direct echo server ----

class NullBroker : public server::ControlBroker {
 public:
  // Its saves do nothing, so nothing here can wait: run at once.
  void RunLifecycle(std::function<void()> job) override { job(); }
  void BroadcastGrid(const std::string&) override {}
  Result<boost::json::value> SettingsFor(const std::string&) override { return Error::New("-"); }
  Error SaveSettingsFor(const std::string&, std::string_view) override { return {}; }
  void SendDecode(const proto::Decode&) override {}
  void SendStatus(const proto::Status&) override {}
  void SendHeartbeat() override {}
  void SendLoggedContact(const wsjtclient::LogEntry&, const std::string&) override {}
};

// What both far ends do: echo text, swallow binary.
asio::awaitable<void> echoText(net::WebSocket& ws) {
  for (;;) {
    auto m = co_await ws.ReadMessage();
    if (!m.ok()) co_return;
    if (m.value().type == kText) co_await ws.WriteMessage(kText, std::move(m.value().data));
  }
}

asio::awaitable<void> directRoute(net::Request& r) {
  auto upgraded = co_await r.Upgrade(net::OriginRule{}, net::kRelayLimits);
  if (!upgraded.ok()) co_return;
  std::shared_ptr<net::WebSocket> ws = upgraded.value();
  co_await echoText(*ws);
  ws->Close();
}

// Logs to standard error as the program does.
[[noreturn]] void serveChild(int report_fd, const std::filesystem::path& folder) {
  setenv("APPDATA", folder.c_str(), 1);
  auto cfg = config::Load();
  cfg->SetTCIServerPort(0);
  NullBroker broker;
  auto quillport = server::Service::New(cfg, broker, tci::New());
  quillport->Start();
  net::Server direct([](net::Request& r) { return directRoute(r); }, [](const Error&) {});
  direct.Listen(0);
  direct.Run(net::DefaultThreads());
  const std::string ports = fmt::format("{} {}\n", quillport->ListeningPort(), direct.Port());
  if (write(report_fd, ports.data(), ports.size()) < 0) _exit(1);
  close(report_fd);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  int signal = 0;
  sigwait(&set, &signal);
  _exit(0);
}

struct Child {
  pid_t pid = -1;
  std::uint16_t quillport_port = 0;
  std::uint16_t direct_port = 0;
  std::filesystem::path folder;
};
Child g_child;

// Starts the child before any thread exists here; false when it did not come up.
bool startChild() {
  g_child.folder = std::filesystem::temp_directory_path() /
                   fmt::format("quillport-relay-bench-{}", std::random_device{}());
  std::filesystem::create_directories(g_child.folder / "Quillport");
  const auto pair = net::testing::MakeSelfSigned(90);
  std::ofstream(g_child.folder / "Quillport" / "cert.pem") << pair.cert_pem;
  std::ofstream(g_child.folder / "Quillport" / "key.pem") << pair.key_pem;
  std::ofstream(g_child.folder / "Quillport" / "endpoints.json")
      << R"({"service_url":"https://127.0.0.1:1"})";
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the child waits for it with sigwait
  int fds[2];
  if (pipe(fds) != 0) return false;
  g_child.pid = fork();
  if (g_child.pid == 0) {
    close(fds[0]);
    serveChild(fds[1], g_child.folder);
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  close(fds[1]);
  char buffer[64] = {};
  const ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
  close(fds[0]);
  unsigned quillport_port = 0, direct_port = 0;
  if (n <= 0 || std::sscanf(buffer, "%u %u", &quillport_port, &direct_port) != 2) return false;
  g_child.quillport_port = static_cast<std::uint16_t>(quillport_port);
  g_child.direct_port = static_cast<std::uint16_t>(direct_port);
  return quillport_port != 0 && direct_port != 0;
}

void stopChild() {
  if (g_child.pid > 0) {
    kill(g_child.pid, SIGTERM);
    waitpid(g_child.pid, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(g_child.folder, ignored);
}

// The child's resident memory in MiB.
double childRSS() {
  std::ifstream status("/proc/" + std::to_string(g_child.pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// ---- the clients ----

// The client side of every benchmark: one io thread, and tasks run on it to completion.
class Clients {
 public:
  Clients() : work_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~Clients() {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  asio::any_io_executor executor() { return ioc_.get_executor(); }

  // Runs `task` on the io thread and waits for it; rethrows what it threw.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto done = asio::co_spawn(ioc_, std::move(task), asio::use_future);
    return done.get();
  }
  template <class F>
  void spawn(F task) {
    asio::co_spawn(ioc_, std::move(task), asio::detached);
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

Clients& clients() {
  static Clients c;
  return c;
}

std::shared_ptr<WsPeer> must(Result<std::shared_ptr<WsPeer>> r, const char* what) {
  if (!r.ok()) throw std::runtime_error(fmt::format("{}: {}", what, r.error().Message()));
  return r.value();
}

// The relay side in this process: echoes text and swallows binary, as the direct server does.
asio::awaitable<void> echoRelay(std::shared_ptr<WsPeer> relay) {
  for (;;) {
    auto m = co_await relay->Read();
    if (!m.ok()) co_return;
    if (m.value().type == kText) co_await relay->Send(kText, std::move(m.value().data));
  }
}

// The console: one control connection with an active session, which opens an echoing relay
// for every TCI client that connects through it.
class Console {
 public:
  asio::awaitable<void> open() {
    control_ =
        must(co_await WsPeer::Connect(clients().executor(), g_child.quillport_port, "/control"),
             "control");
    co_await control_->Read();
    co_await control_->Send(kText, R"({"type":"activate","site_name":"Bench","grid":"JO62"})");
    co_await control_->Read();
  }

  // A TCI client, paired with its echoing relay.
  asio::awaitable<std::shared_ptr<WsPeer>> pairing() {
    auto tci = must(co_await WsPeer::Connect(clients().executor(), g_child.quillport_port, "/"),
                    "tci client");
    auto event = co_await control_->Read();
    hub::ClientEvent e;
    if (!event.ok() || json::Decode(event.value().data, e) || e.Type != "client_connected") {
      throw std::runtime_error("no client_connected");
    }
    auto relay = must(
        co_await WsPeer::Connect(clients().executor(), g_child.quillport_port, "/client/" + e.ID),
        "relay");
    clients().spawn(echoRelay(relay));
    // One round trip: the pairing is in place.
    co_await tci->Send(kText, "ready");
    co_await tci->Read();
    co_return tci;
  }

  // Reads the client_disconnected notes of clients that have gone.
  asio::awaitable<void> drain(int n) {
    for (int i = 0; i < n; ++i) co_await control_->Read();
  }

 private:
  std::shared_ptr<WsPeer> control_;
};

Console& console() {
  static Console c;
  static bool opened = false;
  if (!opened) {
    clients().run(c.open());
    opened = true;
  }
  return c;
}

// `n` connections that echo text: TCI clients through Quillport, or direct ones.
std::vector<std::shared_ptr<WsPeer>> connect(bool relayed, int n) {
  if (relayed) console();  // opened from here, not from the io thread
  return clients().run(
      [](bool relayed, int n) -> asio::awaitable<std::vector<std::shared_ptr<WsPeer>>> {
        std::vector<std::shared_ptr<WsPeer>> peers;
        for (int i = 0; i < n; ++i) {
          if (relayed) {
            peers.push_back(co_await console().pairing());
          } else {
            peers.push_back(
                must(co_await WsPeer::Connect(clients().executor(), g_child.direct_port, "/echo"),
                     "direct"));
          }
        }
        co_return peers;
      }(relayed, n));
}

void disconnect(bool relayed, std::vector<std::shared_ptr<WsPeer>>& peers) {
  const int n = static_cast<int>(peers.size());
  clients().run([](std::vector<std::shared_ptr<WsPeer>>& peers) -> asio::awaitable<void> {
    for (auto& p : peers) p->Abort();
    co_return;
  }(peers));
  peers.clear();
  if (relayed) clients().run(console().drain(n));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Figures kept for the ratio table.
std::map<std::string, double> g_figures;

// Every connection sends the command and waits for its echo, `rounds` times, all at once.
void BM_RoundTrip(benchmark::State& state) {
  const bool relayed = state.range(0) != 0;
  const int n = static_cast<int>(state.range(1));
  const int rounds = n == 1 ? 2000 : 40;
  std::vector<double> samples;
  try {
    auto peers = connect(relayed, n);
    for (auto _ : state) {
      const auto start = Clock::now();
      auto batch = clients().run([](std::vector<std::shared_ptr<WsPeer>>& peers,
                                    int rounds) -> asio::awaitable<std::vector<double>> {
        std::vector<double> out;
        int running = static_cast<int>(peers.size());
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
        for (auto& peer : peers) {
          asio::co_spawn(
              ex,
              [&, peer]() -> asio::awaitable<void> {
                for (int i = 0; i < rounds; ++i) {
                  const auto t0 = Clock::now();
                  co_await peer->Send(kText, kCommand);
                  co_await peer->Read();
                  out.push_back(
                      std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                }
                if (--running == 0) all_done.cancel();
              },
              asio::detached);
        }
        while (running > 0) {
          co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return out;
      }(peers, rounds));
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
      samples.insert(samples.end(), batch.begin(), batch.end());
    }
    disconnect(relayed, peers);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double p50 = percentile(samples, 0.50), p99 = percentile(samples, 0.99);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["round_trips/s"] =
      benchmark::Counter(static_cast<double>(samples.size()), benchmark::Counter::kIsRate);
  const std::string key = fmt::format("rtt n={}", n);
  g_figures[key + (relayed ? " relayed p50" : " direct p50")] = p50;
  g_figures[key + (relayed ? " relayed p99" : " direct p99")] = p99;
}

// Every connection streams binary messages of one size, then a text marker whose echo shows
// that everything before it has arrived.
void BM_Stream(benchmark::State& state) {
  const bool relayed = state.range(0) != 0;
  const auto size = static_cast<std::size_t>(state.range(1));
  const int n = static_cast<int>(state.range(2));
  const std::size_t total_bytes = n == 1 ? (64u << 20) : (128u << 20);
  const int per_conn = static_cast<int>(total_bytes / size / static_cast<std::size_t>(n));
  double seconds = 0;
  std::int64_t messages = 0;
  try {
    auto peers = connect(relayed, n);
    for (auto _ : state) {
      const auto start = Clock::now();
      clients().run([](std::vector<std::shared_ptr<WsPeer>>& peers, std::size_t size,
                       int count) -> asio::awaitable<void> {
        int running = static_cast<int>(peers.size());
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
        for (auto& peer : peers) {
          asio::co_spawn(
              ex,
              [&, peer]() -> asio::awaitable<void> {
                const std::string block(size, '\x5a');
                for (int i = 0; i < count; ++i) co_await peer->Send(kBinary, block);
                co_await peer->Send(kText, "done");
                co_await peer->Read();
                if (--running == 0) all_done.cancel();
              },
              asio::detached);
        }
        while (running > 0) {
          co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
        }
      }(peers, size, per_conn));
      const double s = std::chrono::duration<double>(Clock::now() - start).count();
      state.SetIterationTime(s);
      seconds += s;
      messages += static_cast<std::int64_t>(per_conn) * n;
    }
    disconnect(relayed, peers);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double msgs = static_cast<double>(messages) / seconds;
  const double mbps = msgs * static_cast<double>(size) / 1e6;
  state.counters["msgs/s"] = msgs;
  state.counters["MB/s"] = mbps;
  g_figures[fmt::format("stream {}B n={} {} MB/s", size, n, relayed ? "relayed" : "direct")] = mbps;
}

// Quillport's resident memory before and with 100 idle pairings.
void BM_IdleMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    try {
      console();
      const double before = childRSS();
      const auto start = Clock::now();
      auto peers = connect(true, n);
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
      const double with = childRSS();
      state.counters["rss_before_MiB"] = before;
      state.counters["rss_with_MiB"] = with;
      state.counters["added_MiB"] = with - before;
      g_figures[fmt::format("idle {} pairings added MiB", n)] = with - before;
      disconnect(true, peers);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}

constexpr auto kUnit = benchmark::kMillisecond;

// First, while the server has served nothing else: the memory it then gains is the pairings'.
BENCHMARK(BM_IdleMemory)
    ->ArgNames({"pairings"})
    ->Arg(100)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(kUnit);
BENCHMARK(BM_RoundTrip)
    ->ArgNames({"relayed", "conns"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 100})
    ->Args({1, 100})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(kUnit);
BENCHMARK(BM_Stream)
    ->ArgNames({"relayed", "bytes", "conns"})
    ->Args({0, 4096, 1})
    ->Args({1, 4096, 1})
    ->Args({0, 65536, 1})
    ->Args({1, 65536, 1})
    ->Args({0, 4096, 100})
    ->Args({1, 4096, 100})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(kUnit);

void printRatios() {
  auto ratio = [](const std::string& relayed, const std::string& direct) {
    auto r = g_figures.find(relayed), d = g_figures.find(direct);
    if (r == g_figures.end() || d == g_figures.end() || d->second == 0) return;
    std::printf("  %-34s %10.2f   %-34s %10.2f   ratio %.2f\n", relayed.c_str(), r->second,
                direct.c_str(), d->second, r->second / d->second);
  };
  std::printf("\nRelayed against direct (round trips in microseconds):\n");
  for (const char* n : {"1", "100"}) {
    for (const char* p : {"p50", "p99"}) {
      ratio(fmt::format("rtt n={} relayed {}", n, p), fmt::format("rtt n={} direct {}", n, p));
    }
  }
  for (const char* s : {"4096B n=1", "65536B n=1", "4096B n=100"}) {
    ratio(fmt::format("stream {} relayed MB/s", s), fmt::format("stream {} direct MB/s", s));
  }
  for (const auto& [name, value] : g_figures) {
    if (name.rfind("idle", 0) == 0) std::printf("  %-34s %10.2f\n", name.c_str(), value);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!startChild()) {
    std::fprintf(stderr, "relay_bench: the server process did not start\n");
    stopChild();
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printRatios();
  stopChild();
  return 0;
}
