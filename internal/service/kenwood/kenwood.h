#pragma once

// The Kenwood CAT bridge: a TCP server whose clients' byte streams go to the console through
// the hub, uninterpreted, and whose relays' messages come back to the sockets raw.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/config/config.h"
#include "internal/net/remote_quota.h"
#include "internal/service/hub/hub.h"
#include "internal/status/status.h"

namespace quillport::kenwood {

// "Kenwood CAT Server Port must be between 1 and 65535".
extern const Error ErrInvalidPort;

struct Settings {
  bool Enabled = false;
  std::int64_t Port = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field{"enabled", &Settings::Enabled},
                           json::Field{"port", &Settings::Port});
  }
};

class tcpClientConn;

class Service {
 public:
  Service(std::shared_ptr<config::Config> cfg, std::shared_ptr<hub::Hub> h);
  ~Service();  // stops a listening server
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Where the bridge reports its state; none until set. Set before Start.
  void SetStatusBoard(std::shared_ptr<status::Board> board) { board_ = std::move(board); }

  // Listens on every local address at the configured port when the server is enabled;
  // otherwise does nothing. A bind failure is logged.
  void Start();
  // Stops listening, drops every CAT client and tears down every "kenwood" record.
  void Stop();

  // The listening address; nullopt when not listening.
  std::optional<boost::asio::ip::tcp::endpoint> Addr() const;

  Settings GetSettings() const;
  // Validates, stores and saves; restarts the server when the flag or the port changed.
  Error SaveSettings(const Settings& in);

 private:
  struct Listener;

  Error listen(std::uint16_t port);
  boost::asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> l);
  boost::asio::awaitable<void> handleConn(std::shared_ptr<Listener> l,
                                          std::shared_ptr<tcpClientConn> conn,
                                          net::RemoteQuota::Ticket quota);
  boost::asio::awaitable<void> serve(const std::shared_ptr<tcpClientConn>& conn);
  boost::asio::awaitable<void> relayLoop(const std::shared_ptr<tcpClientConn>& conn,
                                         const std::string& id);

  // The bridge's status line, under mu_: listening with its clients, or `line` when given.
  void reportLocked(std::optional<status::Line> line = std::nullopt);

  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<hub::Hub> hub_;
  std::shared_ptr<status::Board> board_;
  std::mutex lifecycle_mu_;  // serializes Start and Stop (and so restarts)
  mutable std::mutex mu_;    // guards listener_ and conns_
  std::shared_ptr<Listener> listener_;
  std::set<std::shared_ptr<tcpClientConn>> conns_;
};

// A service with no listener and no connections.
std::unique_ptr<Service> New(std::shared_ptr<config::Config> cfg, std::shared_ptr<hub::Hub> h);

}  // namespace quillport::kenwood
