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

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/relay_rig.h"
#include "internal/service/hub/hub.h"

namespace {

namespace asio = boost::asio;
using namespace quillport;
using namespace quillport::bench;
using Clock = std::chrono::steady_clock;

constexpr hub::MessageType kText = hub::kTextMessage;
constexpr hub::MessageType kBinary = hub::kBinaryMessage;

ServerProcess g_child;

Console& console() {
  // The clients' io thread first, so that it outlives the console's connection at exit.
  static Clients& clients = TheClients();
  static Console c(g_child.quillport_port);
  static bool opened = false;
  if (!opened) {
    clients.Run(c.Open());
    opened = true;
  }
  return c;
}

// `n` connections that echo text: TCI clients through Quillport, or direct ones.
std::vector<std::shared_ptr<WsPeer>> connect(bool relayed, int n) {
  if (relayed) console();  // opened from here, not from the io thread
  return TheClients().Run(
      [](bool relayed, int n) -> asio::awaitable<std::vector<std::shared_ptr<WsPeer>>> {
        std::vector<std::shared_ptr<WsPeer>> peers;
        for (int i = 0; i < n; ++i) {
          if (relayed) {
            peers.push_back(co_await console().Pairing());
          } else {
            peers.push_back(co_await Dial(g_child.direct_port, "/echo", false));
          }
        }
        co_return peers;
      }(relayed, n));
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
      std::vector<double> batch;
      Together(peers, [&](std::shared_ptr<WsPeer> peer) -> asio::awaitable<void> {
        for (int i = 0; i < rounds; ++i) {
          const auto t0 = Clock::now();
          co_await peer->Send(kText, kCommand);
          co_await peer->Read();
          batch.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      });
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
      samples.insert(samples.end(), batch.begin(), batch.end());
    }
    Disconnect(peers, relayed ? &console() : nullptr);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double p50 = Percentile(samples, 0.50), p99 = Percentile(samples, 0.99);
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
// `n` messages of `type`, then "done".
asio::awaitable<void> sendAll(WsPeer& peer, hub::MessageType type, const std::string& block,
                              int n) {
  for (int i = 0; i < n; ++i) co_await peer.Send(type, block);
  co_await peer.Send(kText, "done");
}

asio::awaitable<void> readAll(WsPeer& peer, int n) {
  for (int i = 0; i < n; ++i) co_await peer.Read();
}

void BM_Stream(benchmark::State& state) {
  const bool relayed = state.range(0) != 0;
  const auto size = static_cast<std::size_t>(state.range(1));
  const int n = static_cast<int>(state.range(2));
  // Text messages are logged one line each, as CAT commands are: what that costs the relay.
  const bool text = state.range(3) != 0;
  const std::size_t total_bytes = n == 1 ? (64u << 20) : (128u << 20);
  const int per_conn =
      std::min(static_cast<int>(total_bytes / size / static_cast<std::size_t>(n)), 200'000);
  double seconds = 0;
  std::int64_t messages = 0;
  try {
    auto peers = connect(relayed, n);
    for (auto _ : state) {
      const auto start = Clock::now();
      Together(peers, [&](std::shared_ptr<WsPeer> peer) -> asio::awaitable<void> {
        const std::string block(size, '\x5a');
        if (text) {
          // The relay echoes text: its echoes are read while the rest is sent.
          using namespace asio::experimental::awaitable_operators;
          co_await (sendAll(*peer, kText, block, per_conn) && readAll(*peer, per_conn + 1));
        } else {
          co_await sendAll(*peer, kBinary, block, per_conn);
          co_await peer->Read();
        }
      });
      const double s = std::chrono::duration<double>(Clock::now() - start).count();
      state.SetIterationTime(s);
      seconds += s;
      messages += static_cast<std::int64_t>(per_conn) * n;
    }
    Disconnect(peers, relayed ? &console() : nullptr);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double msgs = static_cast<double>(messages) / seconds;
  const double mbps = msgs * static_cast<double>(size) / 1e6;
  state.counters["msgs/s"] = msgs;
  state.counters["MB/s"] = mbps;
  g_figures[fmt::format("stream {}B n={} {}{} MB/s", size, n, relayed ? "relayed" : "direct",
                        text ? " text" : "")] = mbps;
}

// Quillport's resident memory before and with 100 idle pairings.
void BM_IdleMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    try {
      console();
      const double before = ResidentKiB(g_child.pid) / 1024.0;
      const auto start = Clock::now();
      auto peers = connect(true, n);
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
      const double with = ResidentKiB(g_child.pid) / 1024.0;
      state.counters["rss_before_MiB"] = before;
      state.counters["rss_with_MiB"] = with;
      state.counters["added_MiB"] = with - before;
      g_figures[fmt::format("idle {} pairings added MiB", n)] = with - before;
      Disconnect(peers, &console());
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
    ->ArgNames({"relayed", "bytes", "conns", "text"})
    ->Args({0, 4096, 1, 0})
    ->Args({1, 4096, 1, 0})
    ->Args({0, 65536, 1, 0})
    ->Args({1, 65536, 1, 0})
    ->Args({0, 4096, 100, 0})
    ->Args({1, 4096, 100, 0})
    ->Args({1, 64, 1, 0})
    ->Args({1, 64, 1, 1})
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
  std::printf("\nRelayed text (one log line each) against relayed binary:\n");
  ratio("stream 64B n=1 relayed text MB/s", "stream 64B n=1 relayed MB/s");
  for (const auto& [name, value] : g_figures) {
    if (name.rfind("idle", 0) == 0) std::printf("  %-34s %10.2f\n", name.c_str(), value);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!g_child.Start()) {
    std::fprintf(stderr, "relay_bench: the server process did not start\n");
    g_child.Stop();
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printRatios();
  g_child.Stop();
  return 0;
}
