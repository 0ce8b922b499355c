/*
 * Runs the servers that the relay benchmarks compare, connects clients to them and reads their
 * memory and CPU figures from /proc. A forked child hosts both servers and reports their ports
 * through a pipe, and client coroutines then dial those ports. The clients share one io thread and
 * the console's echoing relays another, and blocking helpers wait for client tasks from outside.
 * The fork has to come before either thread starts, and a console must be opened before it pairs
 * clients.
 */
#include "bench/relay_rig.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/net/request.h"
#include "internal/net/server.h"
#include "internal/service/hub/hub.h"
#include "internal/service/server/server.h"
#include "internal/service/tci/tci.h"
#include "tests/support/seeded_folder.h"

namespace quillport::bench {
namespace {

namespace asio = boost::asio;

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

// What every far end does: echo text, swallow binary.
asio::awaitable<void> echoText(net::WebSocket& ws) {
  for (;;) {
    auto m = co_await ws.ReadMessage();
    if (!m.ok()) co_return;
    if (m.value().type == net::kTextMessage) {
      co_await ws.WriteMessage(net::kTextMessage, std::move(m.value().data));
    }
  }
}

asio::awaitable<void> directRoute(net::Request& r) {
  auto upgraded = co_await r.Upgrade(net::OriginRule{}, net::kRelayLimits);
  if (!upgraded.ok()) co_return;
  // Held by the coroutine because echoText only borrows the socket by reference.
  std::shared_ptr<net::WebSocket> ws = upgraded.value();
  co_await echoText(*ws);
  ws->Close();
}

// Logs to standard error and the log file as the program does.
[[noreturn]] void serve(int report_fd, const ServerProcess& p) {
  setenv("APPDATA", p.folder.c_str(), 1);
  const log::File log_file(p.folder / "Quillport");
  auto cfg = config::Load();
  cfg->SetTCIServerPort(0);
  NullBroker broker;
  auto quillport = server::Service::New(cfg, broker, tci::New());
  quillport->Start();
  std::ifstream cert(p.CertFile()), key(p.KeyFile());
  std::stringstream cert_pem, key_pem;
  cert_pem << cert.rdbuf();
  key_pem << key.rdbuf();
  net::Server direct([](net::Request& r) { return directRoute(r); }, [](const Error&) {});
  direct.Listen(0);
  direct.UseCertificate(cert_pem.str(), key_pem.str());
  direct.Run();
  // Both servers were given port 0, so the real numbers are known only now. They go out as text
  // such as "41000 41001", and only after both servers have started, so the parent may connect
  // once it has read them.
  const std::string ports = fmt::format("{} {}\n", quillport->ListeningPort(), direct.Port());
  if (write(report_fd, ports.data(), ports.size()) < 0) _exit(1);
  close(report_fd);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  int signal = 0;
  // SIGTERM is blocked in the mask inherited across fork, and in the threads started above, so it
  // stays pending until this call takes it.
  sigwait(&set, &signal);
  _exit(0);
}

// One field of /proc/<pid>/status, in its own unit.
double statusField(pid_t pid, const std::string& name) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    // The colon keeps a name from matching a longer one. stod skips blanks and stops at the unit,
    // so "VmRSS:  2048 kB" gives 2048.
    if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  return 0;
}

}  // namespace

bool ServerProcess::Start() {
  folder = std::filesystem::temp_directory_path() /
           fmt::format("quillport-relay-bench-{}", std::random_device{}());
  testing::SeedConfigFolder(folder / "Quillport", {});
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the child waits for it with sigwait
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid = fork();
  if (pid == 0) {
    close(fds[0]);
    serve(fds[1], *this);
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // Without this close, read would wait forever if the child died before reporting. With it, read
  // returns 0, also when fork failed.
  close(fds[1]);
  char buffer[64] = {};
  const ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
  close(fds[0]);
  unsigned q = 0, d = 0;
  if (n <= 0 || std::sscanf(buffer, "%u %u", &q, &d) != 2) return false;
  quillport_port = static_cast<std::uint16_t>(q);
  direct_port = static_cast<std::uint16_t>(d);
  return q != 0 && d != 0;
}

void ServerProcess::Stop() {
  // After a failed fork or an earlier Stop, pid is -1, and kill(-1) would signal every process
  // this one may signal.
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// The settings are pasted right after the opening brace, hence their trailing comma: "a":1, with
// port 5000 gives {"a":1,"tci_server_port":5000,"wsjt_server_enabled":false}. The folder is filled
// before the program starts.
ProgramProcess::ProgramProcess(const std::string& path, std::uint16_t port,
                               const std::string& settings)
    : port_(port) {
  testing::SeedConfigFolder(
      appdata_.path() / "Quillport",
      {fmt::format(R"({{{}"tci_server_port":{},"wsjt_server_enabled":false}})", settings, port),
       {"https://console.example"}});
  process_ = std::make_unique<testing::Process>(
      std::vector<std::string>{path},
      std::map<std::string, std::string>{
          {"APPDATA", appdata_.path().string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
}

ProgramProcess::~ProgramProcess() {
  process_->Signal(SIGTERM);
  process_->Wait(std::chrono::seconds(10));
}

bool ProgramProcess::Start(std::string& why) {
  // The space after the port makes the match exact: 808 does not match a line that says 8080.
  if (process_->WaitForStderr(fmt::format("Quillport listening on :{} ", port_))) return true;
  why = "the program did not listen: " + process_->Stderr();
  return false;
}

double ResidentKiB(pid_t pid) { return statusField(pid, "VmRSS"); }

double CPUSeconds(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold spaces: utime and stime are 14 and 15.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // Counting starts at 3 because the cut above removed the pid and the command name. With 250 user
  // and 50 system ticks at 100 ticks a second, the result is 3.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The work guard keeps run() from returning while no task is queued. The thread is declared last,
// so the members it uses exist before it starts.
Clients::Clients() : work_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}

Clients::~Clients() {
  work_.reset();
  // Does not wait for unfinished tasks, such as relays still reading. The join must follow before
  // ioc_ is destroyed.
  ioc_.stop();
  thread_.join();
}

Clients& TheClients() {
  static Clients c;
  return c;
}

Clients& TheFarEnds() {
  static Clients c;
  return c;
}

std::shared_ptr<WsPeer> Must(Result<std::shared_ptr<WsPeer>> r, const char* what) {
  if (!r.ok()) throw std::runtime_error(fmt::format("{}: {}", what, r.error().Message()));
  return r.value();
}

asio::awaitable<std::shared_ptr<WsPeer>> Dial(std::uint16_t port, std::string target, bool tls,
                                              Clients& side) {
  net::testing::WsOptions options;
  options.tls = tls;
  options.fragment = false;  // each message in one frame, as the other contenders' clients send it
  auto peer = co_await WsPeer::Connect(side.Executor(), port, std::move(target), options, nullptr);
  co_return Must(std::move(peer), "connect");
}

namespace {

// The relay side in this process: echoes text and swallows binary, as the direct server does.
asio::awaitable<void> echoRelay(std::shared_ptr<WsPeer> relay) {
  for (;;) {
    auto m = co_await relay->Read();
    if (!m.ok()) co_return;
    if (m.value().type == net::kTextMessage) {
      co_await relay->Send(net::kTextMessage, std::move(m.value().data));
    }
  }
}

}  // namespace

asio::awaitable<void> Console::Open() {
  control_ = co_await Dial(port_, "/control", false);
  // This message and the reply to "activate" are read and dropped, so that the next one on the
  // connection is the event Pairing expects.
  co_await control_->Read();
  co_await control_->Send(net::kTextMessage,
                          R"({"type":"activate","site_name":"Bench","grid":"JO62"})");
  co_await control_->Read();
}

asio::awaitable<std::shared_ptr<WsPeer>> Console::Pairing(bool tls) {
  const std::uint16_t port = tls ? tls_port_ : port_;
  auto tci = co_await Dial(port, "/", tls);
  // Takes the very next control message as this client's event. Pairings on one console must
  // therefore run one after another, with the notes of departed clients drained first.
  auto event = co_await control_->Read();
  hub::ClientEvent e;
  if (!event.ok() || json::Decode(event.value().data, e) || e.Type != "client_connected") {
    throw std::runtime_error("no client_connected");
  }
  TheFarEnds().Spawn(echoRelay(co_await Dial(port, "/client/" + e.ID, tls, TheFarEnds())));
  // One round trip: the pairing is in place.
  co_await tci->Send(net::kTextMessage, "ready");
  co_await tci->Read();
  co_return tci;
}

asio::awaitable<void> Console::Drain(int n) {
  for (int i = 0; i < n; ++i) co_await control_->Read();
}

void Disconnect(std::vector<std::shared_ptr<WsPeer>>& peers, Console* console) {
  // Counted before the list is cleared, since Drain needs one read per client. Run blocks, so
  // calling this on the clients' io thread would deadlock.
  const int n = static_cast<int>(peers.size());
  TheClients().Run([](std::vector<std::shared_ptr<WsPeer>>& peers) -> asio::awaitable<void> {
    for (auto& p : peers) p->Abort();
    co_return;
  }(peers));
  peers.clear();
  if (console) TheClients().Run(console->Drain(n));
}

void Together(std::vector<std::shared_ptr<WsPeer>>& peers,
              std::function<asio::awaitable<void>(std::shared_ptr<WsPeer>)> each) {
  TheClients().Run([](std::vector<std::shared_ptr<WsPeer>>& peers,
                      std::function<asio::awaitable<void>(std::shared_ptr<WsPeer>)>& each)
                       -> asio::awaitable<void> {
    // Needs no lock, as all these coroutines share one io thread. The timer never expires by
    // itself; the last peer to finish cancels it, and as_tuple turns that cancellation into a
    // plain result instead of an exception. If there are no peers, or all finish before the wait,
    // the loop below is skipped. The count falls only when `each` returns normally.
    int running = static_cast<int>(peers.size());
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
    for (auto& peer : peers) {
      asio::co_spawn(
          ex,
          [&, peer]() -> asio::awaitable<void> {
            co_await each(peer);
            if (--running == 0) all_done.cancel();
          },
          asio::detached);
    }
    while (running > 0) co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
  }(peers, each));
}

// Takes p as a fraction from 0 to 1 and sorts its own copy. With four values, 0.5 picks index 2,
// the third smallest, and 1 would pick index 4, so it is capped at 3.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace quillport::bench
