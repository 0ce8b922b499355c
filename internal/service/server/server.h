#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/retry.h"
#include "internal/config/config.h"
#include "internal/service/hub/hub.h"
#include "internal/service/server/control.h"
#include "internal/service/server/lifecycle_calls.h"
#include "internal/service/tci/tci.h"
#include "internal/status/status.h"

namespace quillport::net {
class Request;
class Server;
class WebSocket;
}  // namespace quillport::net

namespace quillport::server {

// The server's settings as the configuration holds them.
struct Settings {
  bool Enabled = false;  // whether TCI clients are admitted on "/"
  std::int64_t Port = 0;

  bool operator==(const Settings&) const = default;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field{"enabled", &Settings::Enabled},
                           json::Field{"port", &Settings::Port});
  }
};

extern const Error ErrInvalidPort;
// Why the server does not listen when no certificate could be had (the log says more).
extern const Error ErrNoCertificate;

// Whether an error that ended the accept loop reports a listener that was closed.
bool isClosedError(const Error& err);

// The local server: one port, TLS and plain, with the routes "/control" (the control channel),
// "/client/" (relays) and "/" (TCI clients).
class Service {
 public:
  // Creates the hub and wires the bridge status feed to it; opens nothing.
  static std::unique_ptr<Service> New(std::shared_ptr<config::Config> cfg, ControlBroker& broker,
                                      std::shared_ptr<tci::Service> tci);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Where the server and its certificate report their state; none until set. Set before Start.
  void SetStatusBoard(std::shared_ptr<status::Board> board) { board_ = std::move(board); }

  // Obtains the certificate and listens on the configured port; failures are logged. Without a
  // certificate it tries again in the background, 10 s later and then twice as long after each
  // failure up to 5 minutes, and listens as soon as it has one.
  void Start();
  // Ends every hub connection and both servers and closes the port, and any wait for a
  // certificate; nothing when not running. Not to be called from a connection's handler.
  void Stop();

  Settings GetSettings() const;
  // Validates, saves, then applies: the TCI flag through the hub, a new port by a restart,
  // whose failure to listen is returned (the new port stays saved).
  Error SaveSettings(const Settings& s);

  // The port listened on; 0 while not running.
  std::uint16_t ListeningPort() const;

  std::shared_ptr<hub::Hub> Hub;

 private:
  Service(std::shared_ptr<config::Config> cfg, ControlBroker& broker,
          std::shared_ptr<tci::Service> tci);

  // Start, with the error that kept the server from listening.
  Error start();
  // Start's work under mu_: ErrNoCertificate when the certificate is missing. `next_try` is
  // when a failed try comes again, for the status line.
  Error startLocked(std::chrono::milliseconds next_try);
  static void logRetry(std::chrono::milliseconds wait);
  void report(status::Topic topic, status::Line line);

  // The route table.
  boost::asio::awaitable<void> route(net::Request& r);

  // What one control message asks for: a reply now ("" for none), or work for the lifecycle
  // thread that gives it.
  struct Reply {
    Reply(std::string text = {}) : text(std::move(text)) {}  // NOLINT(google-explicit-constructor)
    std::string text;
    std::function<std::string()> later;
  };

  // The control channel (control.cpp).
  boost::asio::awaitable<void> handleControl(net::Request& r);
  // The control channel once upgraded, until it ends.
  boost::asio::awaitable<void> serveControl(std::shared_ptr<net::WebSocket> conn);
  Reply dispatch(const std::shared_ptr<net::WebSocket>& conn, const std::string& data);
  // Each returns the reply for this connection, or "" for none.
  std::string handleActivate(const std::shared_ptr<net::WebSocket>& conn,
                             const std::string& site_name, const std::string& grid);
  std::string handleGetSettings(const std::string& service);
  std::string handleSaveSettings(const std::string& service, const std::string& raw);

  std::shared_ptr<config::Config> cfg_;
  ControlBroker& broker_;
  std::shared_ptr<tci::Service> tci_;
  LifecycleCalls lifecycle_calls_;
  std::shared_ptr<status::Board> board_;
  mutable std::mutex mu_;                  // serialises Start and Stop
  std::unique_ptr<net::Server> listener_;  // the listener with its TLS and plain sides
  // Declared last: it ends (and a try under way finishes) before the rest goes.
  RetryLoop certificate_retry_;
};

}  // namespace quillport::server
