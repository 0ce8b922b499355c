// The local server under many control connections, plain and TLS, on loopback: how fast
// upgrades are accepted, how long a "get_settings" round trip takes with N connections open,
// and how much CPU the server uses while connections sit idle.
//
//   build/default/bench/server_bench 2>/dev/null

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/net/testing/ports.h"
#include "internal/net/testing/ws_peer.h"
#include "internal/service/server/server.h"
#include "internal/service/tci/tci.h"
#include "tests/support/seeded_folder.h"

namespace {

namespace asio = boost::asio;
using namespace quillport;
using net::testing::WsPeer;

class NullBroker : public server::ControlBroker {
 public:
  // Its saves do nothing, so nothing here can wait: run at once.
  void RunLifecycle(std::function<void()> job) override { job(); }
  void BroadcastGrid(const std::string&) override {}
  Result<boost::json::value> SettingsFor(const std::string&) override {
    return boost::json::value{{"enabled", true}};
  }
  Error SaveSettingsFor(const std::string&, std::string_view) override { return {}; }
  void SendDecode(const proto::Decode&) override {}
  void SendStatus(const proto::Status&) override {}
  void SendHeartbeat() override {}
  void SendLoggedContact(const wsjtclient::LogEntry&, const std::string&) override {}
};

// One server for the whole run, in a temporary configuration folder with a seeded certificate.
class Harness {
 public:
  Harness() {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    folder_ = std::filesystem::temp_directory_path() /
              fmt::format("quillport-bench-{}", std::random_device{}());
    testing::SeedConfigFolder(folder_ / "Quillport", {});
    setenv("APPDATA", folder_.c_str(), 1);
    auto cfg = config::Load();
    cfg->SetTCIServerPort(net::testing::FreePort());
    server_ = server::Service::New(cfg, broker_, tci::New());
    server_->Start();
    port_ = server_->ListeningPort();
  }
  ~Harness() {
    server_->Stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::filesystem::path folder_;
  NullBroker broker_;
  std::unique_ptr<server::Service> server_;
  std::uint16_t port_ = 0;
};

Harness& harness() {
  static Harness h;
  return h;
}

// The client side: every connection of one benchmark on one io_context and thread.
class Clients {
 public:
  explicit Clients(bool tls) : tls_(tls) {}

  // Opens `n` control connections at once; each is done when its greeting has arrived.
  void open(int n) {
    std::vector<std::shared_ptr<WsPeer>> opened(n);
    run(n, [&](int i) -> asio::awaitable<void> { opened[i] = co_await openOne(); });
    for (auto& ws : opened) conns_.push_back(std::move(ws));
  }

  // Every connection sends "get_settings" and waits for its answer, all at the same time.
  void roundTrips() {
    run(static_cast<int>(conns_.size()), [&](int i) -> asio::awaitable<void> {
      WsPeer& ws = *conns_[i];
      must(co_await ws.Send(net::kTextMessage, kRequest));
      auto answer = co_await ws.Read();
      must(answer.ok() ? Error{} : answer.error());
    });
  }

  // Ends every connection at the TCP level.
  void close() {
    for (auto& ws : conns_) ws->Abort();
    conns_.clear();
  }

  std::size_t size() const { return conns_.size(); }

 private:
  static constexpr const char* kRequest = R"({"type":"get_settings","service":"tci"})";

  static void must(const Error& err) {
    if (err) throw std::runtime_error(err.Message());
  }

  template <class F>
  void run(int n, F body) {
    std::exception_ptr failure;
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(ioc_, body(i), [&](std::exception_ptr e) {
        if (e) failure = e;
      });
    }
    ioc_.restart();
    ioc_.run();
    if (failure) std::rethrow_exception(failure);
  }

  asio::awaitable<std::shared_ptr<WsPeer>> openOne() {
    net::testing::WsOptions options;
    options.tls = tls_;
    auto ws = co_await WsPeer::Connect(ioc_.get_executor(), harness().port(), "/control", options,
                                       nullptr);
    must(ws.ok() ? Error{} : ws.error());
    auto greeting = co_await ws.value()->Read();
    must(greeting.ok() ? Error{} : greeting.error());
    co_return ws.value();
  }

  bool tls_;
  asio::io_context ioc_;
  std::vector<std::shared_ptr<WsPeer>> conns_;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <bool kTls>
void BM_Upgrade(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  harness();
  Clients clients(kTls);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    try {
      clients.open(n);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    state.SetIterationTime(secondsSince(start));
    clients.close();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["upgrades/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
}

template <bool kTls>
void BM_GetSettings(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  harness();
  Clients clients(kTls);
  try {
    clients.open(n);
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      clients.roundTrips();
      state.SetIterationTime(secondsSince(start));
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  clients.close();
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["round_trips/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
}

// The process's CPU time while 1000 plain and 1000 TLS connections stay open and silent.
void BM_IdleCPU(benchmark::State& state) {
  harness();
  Clients plain(false);
  Clients tls(true);
  plain.open(1000);
  tls.open(1000);
  auto cpu = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  // Let the server finish with the connections of earlier benchmarks first.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double used = 0, slept = 0;
  for (auto _ : state) {
    const double before = cpu();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    slept += secondsSince(start);
    used += cpu() - before;
    state.SetIterationTime(secondsSince(start));
  }
  state.counters["open_connections"] = static_cast<double>(plain.size() + tls.size());
  state.counters["cpu_ms_per_idle_s"] = 1000 * used / slept;
  plain.close();
  tls.close();
}

constexpr auto kUnit = benchmark::kMillisecond;

BENCHMARK(BM_Upgrade<false>)
    ->Name("Upgrade/plain")
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(kUnit);
BENCHMARK(BM_Upgrade<true>)
    ->Name("Upgrade/tls")
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(kUnit);
BENCHMARK(BM_GetSettings<false>)
    ->Name("GetSettings/plain")
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(kUnit);
BENCHMARK(BM_GetSettings<true>)
    ->Name("GetSettings/tls")
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(kUnit);
BENCHMARK(BM_IdleCPU)
    ->Name("IdleCPU/2000_connections")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(kUnit);

}  // namespace

BENCHMARK_MAIN();
