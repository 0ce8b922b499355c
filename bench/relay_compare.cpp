// Quillport's relay side by side with a direct echo, a Node `ws` relay and nginx as a WebSocket
// reverse proxy, all on loopback and all driven by one client in this process. Quillport and
// the Node relay pair each client with an echoing console relay; nginx proxies straight to the
// direct echo, over TLS when its client came over TLS, so that each contender decrypts and
// encrypts a TLS stream once each way as the relays do. Contenders take turns within each
// repetition; the table gives medians over the repetitions and, in brackets, ratios to the direct
// echo of the same repetition.
//
//   scripts/bench-compare.sh   (installs nginx and the Node relay's package, builds, runs)
//   build/default/bench/relay_compare --node-relay=bench/compare/relay.mjs [--reps=3]
//       [--program=PATH]
//
// --program adds the real program at PATH (an earlier build, say) as a contender, so that
// builds compare within one run (one copy of the program runs at a time).

#include <signal.h>
#include <sys/resource.h>

#include <fmt/format.h>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay_rig.h"
#include "internal/net/testing/http_client.h"
#include "internal/net/testing/ports.h"
#include "tests/support/process.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quillport;
using namespace quillport::bench;
using Clock = std::chrono::steady_clock;

// ---- the other contenders' processes ----

// Stops a contender's process the way it expects, so that nginx takes its workers with it.
void end(testing::Process& process) {
  process.Signal(SIGTERM);
  process.Wait(std::chrono::seconds(10));
}

// A process and its children (nginx's workers).
std::vector<pid_t> family(pid_t pid) {
  std::vector<pid_t> out{pid};
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close_paren + 2, "%c %d", &state, &ppid) == 2 && ppid == pid) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

// nginx in front of `backend`, listening on `plain` and `tls`; null when it does not come up.
std::unique_ptr<testing::Process> startNginx(const fs::path& dir, std::uint16_t backend,
                                             std::uint16_t plain, std::uint16_t tls,
                                             const fs::path& cert, const fs::path& key) {
  fs::create_directories(dir / "logs");
  std::ofstream(dir / "nginx.conf") << fmt::format(
      R"(
daemon off;
worker_processes auto;
worker_rlimit_nofile 65536;
pid {dir}/nginx.pid;
error_log {dir}/logs/error.log warn;
events {{ worker_connections 16384; }}
http {{
  access_log off;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  tcp_nodelay on;
  proxy_http_version 1.1;
  proxy_set_header Upgrade $http_upgrade;
  proxy_set_header Connection "upgrade";
  proxy_read_timeout 1h;
  proxy_send_timeout 1h;
  server {{
    listen 127.0.0.1:{plain};
    location / {{ proxy_pass http://127.0.0.1:{backend}; }}
  }}
  server {{
    listen 127.0.0.1:{tls} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    location / {{ proxy_pass https://127.0.0.1:{backend}; }}
  }}
}}
)",
      fmt::arg("dir", dir.string()), fmt::arg("plain", plain), fmt::arg("tls", tls),
      fmt::arg("backend", backend), fmt::arg("cert", cert.string()), fmt::arg("key", key.string()));
  std::unique_ptr<testing::Process> nginx;
  try {
    nginx = std::make_unique<testing::Process>(
        std::vector<std::string>{"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string()},
        std::map<std::string, std::string>{});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_compare: %s\n", e.what());
    return nullptr;
  }
  // Up once it accepts.
  if (testing::WaitUntil([&] { return net::testing::RawConn::Connect(plain).ok(); },
                         std::chrono::seconds(5), std::chrono::milliseconds(50))) {
    return nginx;
  }
  end(*nginx);
  return nullptr;
}

// ---- contenders ----

struct Contender {
  std::string name;
  std::uint16_t plain = 0;
  std::uint16_t tls = 0;
  pid_t pid = -1;                    // the relay's process; -1: none (the direct echo)
  std::unique_ptr<Console> console;  // pairs its clients; null: connect straight through

  std::vector<pid_t> processes() const { return pid > 0 ? family(pid) : std::vector<pid_t>{}; }
  double cpuSeconds() const {
    double s = 0;
    for (pid_t p : processes()) s += CPUSeconds(p);
    return s;
  }
  double residentKiB() const {
    double k = 0;
    for (pid_t p : processes()) k += ResidentKiB(p);
    return k;
  }
};

std::vector<std::shared_ptr<WsPeer>> connect(Contender& c, int n, bool tls) {
  return TheClients().Run(
      [](Contender& c, int n, bool tls) -> asio::awaitable<std::vector<std::shared_ptr<WsPeer>>> {
        std::vector<std::shared_ptr<WsPeer>> peers;
        for (int i = 0; i < n; ++i) {
          if (c.console) {
            peers.push_back(co_await c.console->Pairing(tls));
          } else {
            peers.push_back(co_await Dial(tls ? c.tls : c.plain, "/echo", tls));
          }
        }
        co_return peers;
      }(c, n, tls));
}

// ---- measures ----

using Figures = std::map<std::string, double>;

const std::string kPayload(64, 'p');

// Round trips of 64-byte text messages on one connection: p50, p99 and the relay's CPU time.
void roundTrips(Contender& c, bool tls, Figures& f) {
  const int rounds = tls ? 2000 : 5000;
  auto peers = connect(c, 1, tls);
  std::vector<double> samples;
  const double cpu_before = c.cpuSeconds();
  Together(peers, [&](std::shared_ptr<WsPeer> peer) -> asio::awaitable<void> {
    for (int i = 0; i < rounds; ++i) {
      const auto t0 = Clock::now();
      co_await peer->Send(net::kTextMessage, kPayload);
      co_await peer->Read();
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  });
  const double cpu = c.cpuSeconds() - cpu_before;
  Disconnect(peers, c.console.get());
  const std::string prefix = tls ? "tls rtt" : "rtt";
  f[prefix + " p50"] = Percentile(samples, 0.50);
  f[prefix + " p99"] = Percentile(samples, 0.99);
  if (!tls && c.pid > 0) f["cpu per rt"] = cpu * 1e6 / rounds;
}

// Binary messages of `size` bytes one way, then a text marker whose echo shows all arrived: the
// throughput and the relay's CPU per GB.
void stream(Contender& c, std::size_t size, bool tls, Figures& f) {
  const std::size_t total = 128u << 20;
  const int count = static_cast<int>(total / size);
  auto peers = connect(c, 1, tls);
  const double cpu_before = c.cpuSeconds();
  const auto start = Clock::now();
  Together(peers, [&](std::shared_ptr<WsPeer> peer) -> asio::awaitable<void> {
    const std::string block(size, '\x5a');
    for (int i = 0; i < count; ++i) co_await peer->Send(net::kBinaryMessage, block);
    co_await peer->Send(net::kTextMessage, "done");
    co_await peer->Read();
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = c.cpuSeconds() - cpu_before;
  Disconnect(peers, c.console.get());
  const std::string key = fmt::format("{}stream {}", tls ? "tls " : "", size);
  f[key] = static_cast<double>(total) / seconds / 1e6;
  if (c.pid > 0) f[key + " cpu"] = cpu / (static_cast<double>(total) / 1e9);
}

// 100 connections each doing round trips at once: round trips per second.
void pingPong(Contender& c, Figures& f) {
  constexpr int kConns = 100, kRounds = 200;
  auto peers = connect(c, kConns, false);
  const double cpu_before = c.cpuSeconds();
  const auto start = Clock::now();
  Together(peers, [&](std::shared_ptr<WsPeer> peer) -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      co_await peer->Send(net::kTextMessage, kCommand);
      co_await peer->Read();
    }
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = c.cpuSeconds() - cpu_before;
  Disconnect(peers, c.console.get());
  f["pingpong"] = kConns * kRounds / seconds;
  if (c.pid > 0) f["pingpong cpu per rt"] = cpu * 1e6 / (kConns * kRounds);
}

// 1000 idle pairings: resident memory each, and the relay's CPU while they idle.
void idle(Contender& c, Figures& f) {
  constexpr int kPairings = 1000;
  const double before = c.residentKiB();
  auto peers = connect(c, kPairings, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double with = c.residentKiB();
  const double cpu_before = c.cpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu = c.cpuSeconds() - cpu_before;
  Disconnect(peers, c.console.get());
  f["idle KiB"] = (with - before) / kPairings;
  f["idle cpu ms/s"] = cpu * 1000 / 2;
}

// ---- the table ----

double median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

void printTable(const std::vector<Contender>& contenders,
                const std::vector<std::vector<Figures>>& runs, const std::string& load_before,
                const std::string& load_after) {
  // runs[rep][contender]
  auto cell = [&](std::size_t ci, const std::string& key, bool relative, const char* unit) {
    std::vector<double> values, ratios;
    for (const auto& rep : runs) {
      auto v = rep[ci].find(key);
      if (v == rep[ci].end()) continue;
      values.push_back(v->second);
      auto d = rep[0].find(key);
      if (d != rep[0].end() && d->second != 0) ratios.push_back(v->second / d->second);
    }
    if (values.empty()) return std::string("-");
    std::string text = fmt::format("{:.1f}{}", median(values), unit);
    if (relative && ci != 0 && !ratios.empty()) text += fmt::format(" (x{:.2f})", median(ratios));
    return text;
  };
  std::printf("\n| measure |");
  for (const auto& c : contenders) std::printf(" %s |", c.name.c_str());
  std::printf("\n|---|");
  for (std::size_t i = 0; i < contenders.size(); ++i) std::printf("---|");
  std::printf("\n");
  const struct {
    const char* label;
    const char* key;
    bool relative;
    const char* unit;
  } rows[] = {
      {"RTT 64 B p50", "rtt p50", true, " µs"},
      {"RTT 64 B p99", "rtt p99", true, " µs"},
      {"relay CPU per round trip", "cpu per rt", false, " µs"},
      {"stream 4 KiB", "stream 4096", true, " MB/s"},
      {"relay CPU per GB, stream 4 KiB", "stream 4096 cpu", false, " s"},
      {"stream 64 KiB", "stream 65536", true, " MB/s"},
      {"relay CPU per GB, stream 64 KiB", "stream 65536 cpu", false, " s"},
      {"100 connections ping-pong, round trips/s", "pingpong", true, ""},
      {"relay CPU per round trip, 100 connections", "pingpong cpu per rt", false, " µs"},
      {"KiB per idle pairing (1000)", "idle KiB", false, ""},
      {"relay CPU while idle, ms/s", "idle cpu ms/s", false, ""},
      {"TLS RTT 64 B p50", "tls rtt p50", true, " µs"},
      {"TLS stream 4 KiB", "tls stream 4096", true, " MB/s"},
      {"relay CPU per GB, TLS stream 4 KiB", "tls stream 4096 cpu", false, " s"},
  };
  for (const auto& row : rows) {
    std::printf("| %s |", row.label);
    for (std::size_t i = 0; i < contenders.size(); ++i) {
      std::printf(" %s |", cell(i, row.key, row.relative, row.unit).c_str());
    }
    std::printf("\n");
  }
  std::printf("\n%zu repetitions, medians; load average before: %s; after: %s; %u cores\n",
              runs.size(), load_before.c_str(), load_after.c_str(),
              std::thread::hardware_concurrency());
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string option(int argc, char** argv, const std::string& name, std::string fallback) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--" + name + "=", 0) == 0) return arg.substr(name.size() + 3);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = std::stoi(option(argc, argv, "reps", "3"));
  const std::string node_relay = option(argc, argv, "node-relay", "bench/compare/relay.mjs");
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  ServerProcess server;
  if (!server.Start()) {
    std::fprintf(stderr, "relay_compare: the server process did not start\n");
    server.Stop();
    return 1;
  }
  std::vector<Contender> contenders;
  contenders.push_back({"direct echo", server.direct_port, server.direct_port, -1, nullptr});
  contenders.push_back({"Quillport relay", server.quillport_port, server.quillport_port, server.pid,
                        std::make_unique<Console>(server.quillport_port)});

  std::unique_ptr<ProgramProcess> program;
  if (const std::string path = option(argc, argv, "program", ""); !path.empty()) {
    program = std::make_unique<ProgramProcess>(path, net::testing::FreePort());
    std::string why;
    if (program->Start(why)) {
      contenders.push_back({"quillport at " + path, program->Port(), program->Port(),
                            program->process().pid(), std::make_unique<Console>(program->Port())});
    } else {
      std::fprintf(stderr, "relay_compare: %s: %s\n", path.c_str(), why.c_str());
    }
  }

  std::unique_ptr<testing::Process> node;
  unsigned node_plain = 0, node_tls = 0;
  try {
    node = std::make_unique<testing::Process>(
        std::vector<std::string>{"node", node_relay, server.CertFile().string(),
                                 server.KeyFile().string()},
        std::map<std::string, std::string>{});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_compare: %s\n", e.what());
  }
  if (node && node->WaitForStderr(" listening\n") &&
      std::sscanf(node->Stderr().c_str(), "PORTS %u %u", &node_plain, &node_tls) == 2) {
    contenders.push_back({"Node `ws` relay", static_cast<std::uint16_t>(node_plain),
                          static_cast<std::uint16_t>(node_tls), node->pid(),
                          std::make_unique<Console>(static_cast<std::uint16_t>(node_plain),
                                                    static_cast<std::uint16_t>(node_tls))});
  } else {
    std::fprintf(stderr, "relay_compare: the Node relay did not start (%s)\n", node_relay.c_str());
  }
  const fs::path nginx_dir = server.folder / "nginx";
  const std::uint16_t nginx_plain = net::testing::FreePort(), nginx_tls = net::testing::FreePort();
  const auto nginx = startNginx(nginx_dir, server.direct_port, nginx_plain, nginx_tls,
                                server.CertFile(), server.KeyFile());
  if (nginx) {
    contenders.push_back({"nginx WebSocket proxy", nginx_plain, nginx_tls, nginx->pid(), nullptr});
  } else {
    std::fprintf(stderr, "relay_compare: nginx did not start\n");
  }

  const std::string load_before = loadAverage();
  std::vector<std::vector<Figures>> runs;
  try {
    for (auto& c : contenders) {
      if (c.console) TheClients().Run(c.console->Open());
    }
    // Idle pairings first, once, while each relay has served nothing else: the memory it then
    // gains is theirs, not what a busier moment left allocated.
    std::vector<Figures> first(contenders.size());
    for (std::size_t i = 0; i < contenders.size(); ++i) {
      if (contenders[i].pid > 0) idle(contenders[i], first[i]);
    }
    for (int rep = 0; rep < reps; ++rep) {
      std::vector<Figures> figures = rep == 0 ? first : std::vector<Figures>(contenders.size());
      // Each measure in turn for every contender, so that a slow moment hits them all alike.
      const std::vector<std::function<void(Contender&, Figures&)>> measures = {
          [](Contender& c, Figures& f) { roundTrips(c, false, f); },
          [](Contender& c, Figures& f) { stream(c, 4096, false, f); },
          [](Contender& c, Figures& f) { stream(c, 65536, false, f); },
          [](Contender& c, Figures& f) { pingPong(c, f); },
          [](Contender& c, Figures& f) { roundTrips(c, true, f); },
          [](Contender& c, Figures& f) { stream(c, 4096, true, f); },
      };
      for (const auto& measure : measures) {
        for (std::size_t i = 0; i < contenders.size(); ++i) measure(contenders[i], figures[i]);
      }
      runs.push_back(std::move(figures));
      std::fprintf(stderr, "relay_compare: repetition %d of %d done\n", rep + 1, reps);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_compare: %s\n", e.what());
  }
  const std::string load_after = loadAverage();
  if (!runs.empty()) printTable(contenders, runs, load_before, load_after);
  if (nginx) end(*nginx);
  if (node) end(*node);
  server.Stop();
  return runs.size() == static_cast<std::size_t>(reps) ? 0 : 1;
}
