#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/json.h"
#include "internal/service/hub/hub.h"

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

 private:
  friend std::shared_ptr<Service> New();
  void updateStatus(const Status& st);

  mutable std::mutex status_mu_;
  Status status_;
  std::vector<StatusFn> subscribers_;  // an unsubscribed entry stays as an empty slot
};

// A service with the empty status and no subscribers.
std::shared_ptr<Service> New();

}  // namespace quillport::tci
