#include "internal/service/server/server.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <utility>

#include "internal/base/log.h"
#include "internal/net/errors.h"
#include "internal/net/path.h"
#include "internal/net/request.h"
#include "internal/net/server.h"
#include "internal/service/server/cert/cert.h"
#include "internal/service/server/status_lines.h"

namespace quillport::server {

const Error ErrInvalidPort = Error::New("Server Port must be between 1 and 65535");
const Error ErrNoCertificate = Error::New("no TLS certificate available");

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(2);
constexpr std::chrono::milliseconds kFirstCertificateRetry = std::chrono::seconds(10);
constexpr std::chrono::milliseconds kLongestCertificateRetry = std::chrono::minutes(5);

bool validPort(std::int64_t port) { return port >= 1 && port <= 65535; }

}  // namespace

bool isClosedError(const Error& err) { return err.Is(net::ErrClosed); }

std::unique_ptr<Service> Service::New(std::shared_ptr<config::Config> cfg, ControlBroker& broker,
                                      std::shared_ptr<tci::Service> tci) {
  return std::unique_ptr<Service>(new Service(std::move(cfg), broker, std::move(tci)));
}

Service::Service(std::shared_ptr<config::Config> cfg, ControlBroker& broker,
                 std::shared_ptr<tci::Service> tci)
    : Hub(hub::New()),
      cfg_(std::move(cfg)),
      broker_(broker),
      tci_(std::move(tci)),
      lifecycle_calls_(
          [&broker](std::function<void()> job) { broker.RunLifecycle(std::move(job)); }) {
  Hub->SetTCIEnabled(cfg_->GetTCIServerEnabled());
  tci_->WireStatus(*Hub);
  tci_->SetAllowedOrigins(cfg_->GetEndpoints().AllowedOrigins);
}

Service::~Service() { Stop(); }

void Service::Start() { (void)start(); }

Error Service::start() {
  // A start by hand (a new port) replaces a wait for the certificate.
  certificate_retry_.Cancel();
  std::lock_guard lock(mu_);
  if (listener_) return {};
  Error err = startLocked(kFirstCertificateRetry);
  if (!err.Is(ErrNoCertificate)) return err;
  logRetry(kFirstCertificateRetry);
  certificate_retry_.Start(kFirstCertificateRetry, kLongestCertificateRetry,
                           [this](std::chrono::milliseconds next) {
                             std::lock_guard lock(mu_);
                             if (listener_ || !startLocked(next).Is(ErrNoCertificate)) return true;
                             logRetry(next);
                             return false;
                           });
  return err;
}

Error Service::startLocked(std::chrono::milliseconds next_try) {
  auto pair = cert::Ensure(cfg_->GetEndpoints().ServiceURL);
  if (!pair.ok()) {
    log::Printf("Cannot start server \u2014 no TLS cert available: {}", pair.error().Message());
    report(status::Topic::Certificate, CertificateMissing(pair.error(), next_try));
    report(status::Topic::Server, ServerWithoutCertificate());
    return ErrNoCertificate;
  }
  report(status::Topic::Certificate, CertificateInUse(pair.value()));
  const std::int64_t port = cfg_->GetTCIServerPort();
  const std::string address = fmt::format(":{}", port);
  auto server =
      std::make_unique<net::Server>([this](net::Request& r) { return route(r); },
                                    [](const Error& err) {
                                      if (!isClosedError(err))
                                        log::Printf("Connection matcher error: {}", err.Message());
                                    });
  Error err = port < 0 || port > 65535
                  ? Error::New(fmt::format("listen tcp {}: invalid port", address))
                  : server->Listen(static_cast<std::uint16_t>(port));
  if (err) {
    log::Printf("Cannot bind {}: {}", address, err.Message());
    report(status::Topic::Server, ServerCannotListen(port, err));
    return err;
  }
  // Without a usable certificate the plain side still serves; TLS connections are closed.
  if (Error tls_err =
          server->UseCertificate(pair.value().CertificatePEM, pair.value().PrivateKeyPEM)) {
    log::Printf("TLS server error: {}", tls_err.Message());
    report(status::Topic::Certificate, CertificateUnusable(tls_err));
  }
  lifecycle_calls_.Open();
  server->Run();
  listener_ = std::move(server);
  log::Printf("Quillport listening on {} (ws:// and wss://)", address);
  report(status::Topic::Server, ServerListening(listener_->Port()));
  return {};
}

void Service::logRetry(std::chrono::milliseconds wait) {
  log::Printf("Trying again for a certificate in {} s",
              std::chrono::duration_cast<std::chrono::seconds>(wait).count());
}

void Service::report(status::Topic topic, status::Line line) {
  if (board_) board_->Set(topic, std::move(line));
}

void Service::Stop() {
  certificate_retry_.Cancel();
  std::lock_guard lock(mu_);
  report(status::Topic::Server, ServerStopped());
  if (!listener_) return;
  // Waiting connections would keep the network threads from ending.
  lifecycle_calls_.EndAll();
  Hub->Shutdown();
  listener_->Shutdown(kShutdownGrace);
  listener_.reset();
}

std::uint16_t Service::ListeningPort() const {
  std::lock_guard lock(mu_);
  return listener_ ? listener_->Port() : 0;
}

Settings Service::GetSettings() const {
  return Settings{cfg_->GetTCIServerEnabled(), cfg_->GetTCIServerPort()};
}

Error Service::SaveSettings(const Settings& s) {
  if (!validPort(s.Port)) return ErrInvalidPort;
  const Settings before = GetSettings();
  cfg_->SetTCIServerEnabled(s.Enabled);
  cfg_->SetTCIServerPort(s.Port);
  if (Error err = cfg_->Save()) return err;
  if (s.Enabled != before.Enabled) Hub->SetTCIEnabled(s.Enabled);
  if (s.Port != before.Port) {
    Stop();
    // The port is kept all the same: it is what was asked for, and a later start may get it.
    return start();
  }
  return {};
}

// ---- the route table ----

boost::asio::awaitable<void> Service::route(net::Request& r) {
  const std::string path(r.Path());
  // Like an ordinary router: unclean paths and the bare subtree name are redirected.
  std::string redirect;
  if (r.Method() != "CONNECT") {
    // A path that cleans into another host's name is not found rather than redirected.
    std::string clean = net::CleanPath(path);
    if (clean != path && net::IsSameHostPath(clean)) redirect = std::move(clean);
  }
  if (redirect.empty() && path == "/client") redirect = "/client/";
  if (!redirect.empty()) {
    if (!r.Query().empty()) redirect += "?" + std::string(r.Query());
    net::Headers headers;
    headers.emplace_back("Location", redirect);
    co_await r.Respond(301, std::string("Moved Permanently.\n"), std::move(headers));
  } else if (path == "/control") {
    co_await handleControl(r);
  } else if (path.rfind("/client/", 0) == 0) {
    co_await tci_->HandleRelay(Hub, r);
  } else if (path == "/") {
    co_await tci_->HandleClient(Hub, broker_, r);
  } else {
    co_await r.RespondError(404, std::string_view("404 page not found"));
  }
}

}  // namespace quillport::server
