#pragma once

// What the relay benchmarks share: the server process (Quillport's local server and a direct
// WebSocket echo, each serving TLS and plain on its one port), the client side's io thread, the
// console role that pairs TCI clients with echoing relays on an io thread of their own, and
// figures of a process.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/net/testing/ws_peer.h"
#include "tests/support/process.h"
#include "tests/support/support.h"

namespace quillport::bench {

using net::testing::WsPeer;

// About the size of a TCI command with its arguments.
inline const std::string kCommand = "vfo:0,0,14074000;modulation:0,usb;trx:0,false;drive:0,50;xx;";

// The server process. The direct echo answers on any path: text is echoed, binary swallowed.
struct ServerProcess {
  pid_t pid = -1;
  std::uint16_t quillport_port = 0;
  std::uint16_t direct_port = 0;
  std::filesystem::path folder;  // its configuration folder, with cert.pem and key.pem

  // Forks it; to be called before this process starts any thread. False when it did not come up.
  bool Start();
  void Stop();
  std::filesystem::path CertFile() const { return folder / "Quillport" / "cert.pem"; }
  std::filesystem::path KeyFile() const { return folder / "Quillport" / "key.pem"; }
};

// The real program at `path` (another build of it, say), with a configuration folder of its own:
// its local port on `port`, no display, the WSJT-X listener off, and `settings` (more members of
// config.json, each followed by a comma) besides.
class ProgramProcess {
 public:
  ProgramProcess(const std::string& path, std::uint16_t port, const std::string& settings = "");
  // Ends it as the system would at logout, and waits for its end.
  ~ProgramProcess();

  // Waits until it listens on its port; false with the reason in `why` when it does not.
  bool Start(std::string& why);
  testing::Process& process() { return *process_; }
  std::uint16_t Port() const { return port_; }

 private:
  testing::TempDir appdata_;
  std::uint16_t port_;
  std::unique_ptr<testing::Process> process_;
};

// Resident memory in KiB and CPU time (user and system) in seconds of a process.
double ResidentKiB(pid_t pid);
double CPUSeconds(pid_t pid);

// The client side of every benchmark: one io thread, and tasks run on it to completion.
class Clients {
 public:
  Clients();
  ~Clients();

  boost::asio::any_io_executor Executor() { return ioc_.get_executor(); }

  // Runs `task` on the io thread and waits for it; rethrows what it threw.
  template <class T>
  T Run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(ioc_, std::move(task), boost::asio::use_future).get();
  }
  template <class F>
  void Spawn(F task) {
    boost::asio::co_spawn(ioc_, std::move(task), boost::asio::detached);
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

Clients& TheClients();
// The console's echoing relays: an io thread of their own, as the direct echo, the far end of
// the contenders without a console, has in the server process.
Clients& TheFarEnds();

std::shared_ptr<WsPeer> Must(Result<std::shared_ptr<WsPeer>> r, const char* what);

// A plain or TLS connection to 127.0.0.1:`port` at `target`, served by `side`'s io thread;
// throws when it fails.
boost::asio::awaitable<std::shared_ptr<WsPeer>> Dial(std::uint16_t port, std::string target,
                                                     bool tls, Clients& side = TheClients());

// The console of a relay at `port` (`tls_port` for TLS, the same one by default): one control
// connection with an active session, which opens an echoing relay for every TCI client that
// connects through it.
class Console {
 public:
  explicit Console(std::uint16_t port, std::uint16_t tls_port = 0)
      : port_(port), tls_port_(tls_port != 0 ? tls_port : port) {}

  boost::asio::awaitable<void> Open();
  // A TCI client, paired with its echoing relay and past one round trip.
  boost::asio::awaitable<std::shared_ptr<WsPeer>> Pairing(bool tls = false);
  // Reads the client_disconnected notes of `n` clients that have gone.
  boost::asio::awaitable<void> Drain(int n);

 private:
  std::uint16_t port_;
  std::uint16_t tls_port_;
  std::shared_ptr<WsPeer> control_;
};

// Drops every peer's connection, then reads the console's notes of their going, when they were
// paired through `console`.
void Disconnect(std::vector<std::shared_ptr<WsPeer>>& peers, Console* console);

// Runs `each` on every peer at once, on the clients' io thread, and waits for all of them.
void Together(std::vector<std::shared_ptr<WsPeer>>& peers,
              std::function<boost::asio::awaitable<void>(std::shared_ptr<WsPeer>)> each);

double Percentile(std::vector<double> v, double p);

}  // namespace quillport::bench
