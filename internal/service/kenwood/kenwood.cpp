/*
 * Accepts TCP clients and passes their bytes to the hub, with one coroutine per client on a strand
 * of its own. Start opens a listener with its own event loop; the accept loop spawns a handler for
 * each socket, which enters the connection in conns_, registers it with the hub and forwards reads
 * until an error or a refusal ends it. Stop empties listener_, closes the sockets, tears down the
 * hub's clients and then waits for the loop. lifecycle_mu_ is taken before mu_, and the handlers
 * take only mu_.
 */
#include "internal/service/kenwood/kenwood.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>

#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/peer_lines.h"
#include "internal/base/task.h"
#include "internal/net/endpoint.h"
#include "internal/net/errors.h"
#include "internal/net/event_loop.h"
#include "internal/net/listener.h"
#include "internal/net/remote_quota.h"
#include "internal/service/hub/bridge_pump.h"
#include "internal/service/kenwood/tcp_client_conn.h"

namespace quillport::kenwood {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int kKeepAliveSeconds = 30;
// The most one read, and so one message to the hub, can hold. TCP keeps no boundaries, so a
// message may end in the middle of a command or hold several.
constexpr std::size_t kReadBuffer = 4096;
// Clients are registered under this string and Stop tears them down by it, so both must use the
// same one.
constexpr std::string_view kKind = "kenwood";
constexpr char kBridgeName[] = "Kenwood CAT bridge";

std::shared_ptr<net::EventLoop> makeLoop() {
  auto loop = std::make_shared<net::EventLoop>("Kenwood CAT thread");
  loop->Start();
  return loop;
}

}  // namespace

const Error ErrInvalidPort = Error::New("Kenwood CAT Server Port must be between 1 and 65535");

// One listening period: the loop that serves it and the listener.
struct Service::Listener {
  std::shared_ptr<net::EventLoop> loop = makeLoop();
  tcp::acceptor acceptor{asio::make_strand(loop->Context())};  // after loop: closed first
  // Read back after binding, so a configured port of 0 appears here as the port the system chose.
  tcp::endpoint local;
};

std::unique_ptr<Service> New(std::shared_ptr<config::Config> cfg, std::shared_ptr<hub::Hub> h) {
  return std::make_unique<Service>(std::move(cfg), std::move(h));
}

Service::Service(std::shared_ptr<config::Config> cfg, std::shared_ptr<hub::Hub> h)
    : cfg_(std::move(cfg)), hub_(std::move(h)) {}

Service::~Service() {
  bool listening = false;
  {
    std::lock_guard lock(mu_);
    listening = listener_ != nullptr;
  }
  // Called with mu_ released, because Stop locks it again and std::mutex is not recursive.
  if (listening) Stop();
}

void Service::Start() {
  std::lock_guard life(lifecycle_mu_);
  if (!cfg_->GetKenwoodServerEnabled()) return;
  const std::int64_t port = cfg_->GetKenwoodServerPort();
  const std::string addr = fmt::format(":{}", port);
  // The range is checked before the cast, which would turn 65536 into 0. Port 0 itself passes
  // here, though SaveSettings refuses it, and lets the system pick a free port.
  Error err = port < 0 || port > 65535 ? Error::New("invalid port")
                                       : listen(static_cast<std::uint16_t>(port));
  if (err) {
    log::Printf("Cannot bind Kenwood CAT server on {}: {}", addr, err.Message());
    std::lock_guard lock(mu_);
    reportLocked(status::Failed(kBridgeName, err.Message(),
                                fmt::format("Kenwood port {} unavailable", port)));
  }
}

void Service::reportLocked(std::optional<status::Line> line) {
  if (!board_) return;
  if (!line) {
    // Reads listener_, so a caller that has no listener must pass a line of its own.
    line = status::Listening(kBridgeName, listener_->local.port());
    line->text += conns_.size() == 1 ? ", 1 client" : fmt::format(", {} clients", conns_.size());
  }
  board_->Set(status::Topic::Kenwood, std::move(*line));
}

Error Service::listen(std::uint16_t port) {
  std::lock_guard lock(mu_);
  // Starting a server that already listens keeps the present listener and counts as success.
  if (listener_) return {};
  auto l = std::make_shared<Listener>();
  if (auto ec = net::ListenOnEveryAddress(l->acceptor, port)) return SocketError(ec);
  boost::system::error_code ec;
  l->local = l->acceptor.local_endpoint(ec);
  // mu_ stays held to the end of this function, so a client accepted at once waits in handleConn
  // until its listener is stored and reported.
  listener_ = l;
  reportLocked();
  asio::co_spawn(l->acceptor.get_executor(), acceptLoop(l),
                 task::LogFailure{"Kenwood CAT accept loop"});
  log::Printf("Kenwood CAT server listening on {}", net::EndpointText(l->local));
  return {};
}

void Service::Stop() {
  std::lock_guard life(lifecycle_mu_);
  std::shared_ptr<Listener> l;
  std::vector<std::shared_ptr<tcpClientConn>> conns;
  {
    std::lock_guard lock(mu_);
    // Taking the listener and copying conns_ under one lock leaves no gap: a connection admitted
    // earlier is in the copy, and a later one finds that its listener is no longer current and is
    // closed by handleConn.
    l = std::move(listener_);
    listener_.reset();
    conns.assign(conns_.begin(), conns_.end());
    reportLocked(status::Off(kBridgeName));
  }
  if (l) {
    // Closed on the acceptor's own strand, where the accept loop uses it, since an acceptor must
    // not be used from two threads at once.
    l->loop->Post(l->acceptor.get_executor(), [l] {
      boost::system::error_code ignored;
      l->acceptor.close(ignored);
    });
  }
  // mu_ must be free from here on: the handlers that these closes wake need it to leave conns_,
  // and Finish below waits for them.
  for (const auto& conn : conns) conn->Close();
  hub_->TeardownClients(std::string(kKind));
  if (l) {
    // Every handler has ended once the loop runs out of work.
    l->loop->Finish();
    log::Print("Kenwood CAT server stopped");
  }
}

std::optional<tcp::endpoint> Service::Addr() const {
  std::lock_guard lock(mu_);
  if (!listener_) return std::nullopt;
  return listener_->local;
}

Settings Service::GetSettings() const {
  return Settings{cfg_->GetKenwoodServerEnabled(), cfg_->GetKenwoodServerPort()};
}

Error Service::SaveSettings(const Settings& in) {
  if (in.Port < 1 || in.Port > 65535) return ErrInvalidPort;
  // Compared before the setters overwrite the old values; otherwise no change would ever be seen.
  const bool restart =
      in.Enabled != cfg_->GetKenwoodServerEnabled() || in.Port != cfg_->GetKenwoodServerPort();
  cfg_->SetKenwoodServerEnabled(in.Enabled);
  cfg_->SetKenwoodServerPort(in.Port);
  if (Error err = cfg_->Save()) return err;
  if (restart) {
    Stop();
    Start();
  }
  return {};
}

asio::awaitable<void> Service::acceptLoop(std::shared_ptr<Listener> l) {
  // Each client on a strand of its own. Made apart from the co_await: g++ 12 destroys the
  // lambdas of a co_await expression twice.
  auto loop = net::AcceptLoop(
      l->acceptor, [l] { return asio::make_strand(l->loop->Context()); },
      "Kenwood CAT accept error", "Kenwood CAT ",
      [this, l](asio::basic_stream_socket<tcp, Strand> socket, net::RemoteQuota::Ticket quota) {
        auto conn = std::make_shared<tcpClientConn>(std::move(socket), l->loop);
        asio::co_spawn(conn->Executor(), handleConn(l, conn, std::move(quota)),
                       task::LogFailure{"Kenwood CAT client"});
      });
  const boost::system::error_code ec = co_await std::move(loop);
  // Stop ends the loop by closing the acceptor, so that error is expected and not logged.
  if (!net::IsClosedSocket(ec)) {
    log::Printf("Kenwood CAT accept error: {}", SocketError(ec).Message());
  }
}

// The connection keeps its place in the program's quota for other computers while it is
// served: `quota` lives as long as this coroutine.
asio::awaitable<void> Service::handleConn(std::shared_ptr<Listener> l,
                                          std::shared_ptr<tcpClientConn> conn,
                                          [[maybe_unused]] net::RemoteQuota::Ticket quota) {
  bool admitted = false;
  {
    std::lock_guard lock(mu_);
    // Accepted just before Stop took the connections: Stop did not see this one.
    if (listener_ == l) admitted = conns_.insert(conn).second;
    if (admitted) reportLocked();
  }
  if (admitted) {
    co_await serve(conn);
    std::lock_guard lock(mu_);
    conns_.erase(conn);
    // Once Stop has run, the status line already says off, and a handler that ends late must not
    // replace it.
    if (listener_ == l) reportLocked();
  }
  // Refused clients are closed here too: serve rejects one simply by returning.
  conn->Close();
}

asio::awaitable<void> Service::serve(const std::shared_ptr<tcpClientConn>& conn) {
  conn->Tune(kKeepAliveSeconds);
  const std::string remote = conn->RemoteAddr();
  if (!hub_->IsActive()) {
    // Keyed by the address without its port: one computer, however many connections.
    log::Peers().Printf(remote.substr(0, remote.rfind(':')),
                        "Kenwood CAT client {} rejected: no active session", remote);
    co_return;
  }
  hub::Hub::SessionID session = 0;
  // The session may end between the check above and this call, and an empty id reports that. Both
  // events below are addressed to this session number, not to whichever session is current when
  // they are sent.
  const std::string id = hub_->RegisterClient(conn, std::string(kKind), &session);
  if (id.empty()) {
    log::Printf("Kenwood CAT client {} rejected: session became inactive", remote);
    co_return;
  }
  log::Printf("Kenwood CAT client connected: {} ({})", id, remote);
  hub_->SendToSession(session, hub::ClientEvent{"client_connected", id, std::string(kKind)});
  // Caught here so that the disconnect event and the unregistering below still happen when the
  // relay loop throws.
  try {
    co_await relayLoop(conn, id);
  } catch (const std::exception& e) {
    log::Printf("Kenwood CAT client {} failed: {}", id, e.what());
  }
  hub_->SendToSession(session, hub::ClientEvent{"client_disconnected", id, std::string(kKind)});
  hub_->UnregisterClient(id);
}

asio::awaitable<void> Service::relayLoop(const std::shared_ptr<tcpClientConn>& conn,
                                         const std::string& id) {
  // On the heap: a frame this large takes an allocation path that g++ 12 misreads.
  std::vector<char> buffer(kReadBuffer);
  hub::BridgePump pump(*hub_, id);
  using Outcome = hub::BridgePump::Outcome;
  for (;;) {
    auto [read_err, n] = co_await conn->Read(buffer.data(), buffer.size());
    // Bytes are passed on before the error is looked at, so data that arrives together with an
    // error is not lost.
    if (n > 0) {
      const auto [outcome, err] =
          co_await pump.Pass(hub::kBinaryMessage, std::string(buffer.data(), n));
      if (outcome == Outcome::kOverCap) {
        log::Printf("Kenwood CAT client {}: {}, closing", id, err.Message());
      } else if (outcome == Outcome::kWriteFailed) {
        log::Printf("Kenwood CAT→relay write error for {}: {}", id, err.Message());
      }
      // Held and written data both let reading go on; every other outcome ends the client,
      // including those not logged above.
      if (outcome != Outcome::kHeld && outcome != Outcome::kWritten) co_return;
    }
    if (read_err) {
      log::Printf("Kenwood CAT client {} disconnected: {}", id, read_err.Message());
      co_return;
    }
  }
}

}  // namespace quillport::kenwood
