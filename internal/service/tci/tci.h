#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/json.h"
#include "internal/config/config.h"
#include "internal/service/hub/hub.h"
#include "internal/service/tci/relay.h"

namespace quillport::net {
class Request;
struct OriginRule;
}  // namespace quillport::net

namespace quillport::tci {

// What the tray shows: the session and how many local clients it has.
struct Status {
  std::string SiteName;
  std::string Grid;
  std::int64_t ClientCount = 0;
  bool Active = false;  // true exactly when SiteName is not empty

  bool operator==(const Status&) const = default;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field{"site_name", &Status::SiteName}, json::Field{"grid", &Status::Grid},
        json::Field{"client_count", &Status::ClientCount}, json::Field{"active", &Status::Active});
  }
};

// The TCI service: the bridge status feed (here) and the TCI endpoints.
class Service : public std::enable_shared_from_this<Service> {
  // Services are made by New only: the hub callbacks and unsubscribe functions hold weak
  // references to them.
  struct Key {
    explicit Key() = default;
  };

 public:
  using StatusFn = std::function<void(const Status&)>;

  explicit Service(Key) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Installs both hub callbacks, replacing earlier ones. They run under the hub mutex and
  // do nothing once this service is gone.
  void WireStatus(hub::Hub& h);
  Status GetStatus() const;
  // `fn` hears of every change after this call, on the thread that changed the hub, with the
  // hub mutex held: it must not call the hub. The result unsubscribes; calling it again is
  // harmless.
  std::function<void()> OnStatusChange(StatusFn fn);

  // The TCI client endpoint ("/"): serves one TCI application until it disconnects. Uses none
  // of this service's state but the allowed origins.
  boost::asio::awaitable<void> HandleClient(std::shared_ptr<hub::Hub> h, GridBroadcaster& grid,
                                            net::Request& r);
  // The relay endpoint ("/client/<id>"): serves one console relay, TCI or Kenwood, until it
  // ends.
  boost::asio::awaitable<void> HandleRelay(std::shared_ptr<hub::Hub> h, net::Request& r);
  // Origins from which both endpoints accept an upgrade (the build's default ones until set),
  // besides none at all: from anywhere on "/", from a loopback address on a relay.
  void SetAllowedOrigins(std::vector<std::string> origins);

 private:
  friend std::shared_ptr<Service> New();
  void updateStatus(const Status& st);
  net::OriginRule upgrader(bool no_origin_loopback_only) const;

  mutable std::mutex status_mu_;
  Status status_;
  std::vector<StatusFn> subscribers_;  // an unsubscribed entry stays as an empty slot
  mutable std::mutex origins_mu_;
  std::vector<std::string> allowed_origins_ = config::DefaultEndpoints().AllowedOrigins;
};

// A service with the empty status and no subscribers.
std::shared_ptr<Service> New();

}  // namespace quillport::tci
