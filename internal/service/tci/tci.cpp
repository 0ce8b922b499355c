/*
 * Keeps the latest session status and passes each hub change on to subscribers. Both hub callbacks
 * build a Status and hand it to updateStatus, which stores it before calling anyone; one mutex
 * guards the status and the subscriber list.
 */
#include "internal/service/tci/tci.h"

#include <utility>

namespace quillport::tci {

std::shared_ptr<Service> New() { return std::make_shared<Service>(Service::Key{}); }

void Service::WireStatus(hub::Hub& h) {
  std::weak_ptr<Service> self = weak_from_this();
  h.SetOnClientCountChange(
      [self](std::int64_t count, const std::string& site, const std::string& grid) {
        if (auto s = self.lock()) s->updateStatus(Status{site, grid, count, !site.empty()});
      });
  h.SetOnSessionChange(
      [self](const std::string& site, const std::string& grid, std::int64_t count) {
        if (auto s = self.lock()) s->updateStatus(Status{site, grid, count, !site.empty()});
      });
}

Status Service::GetStatus() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

std::function<void()> Service::OnStatusChange(StatusFn fn) {
  std::size_t position = 0;
  {
    std::lock_guard lock(status_mu_);
    position = subscribers_.size();
    subscribers_.push_back(std::move(fn));
  }
  std::weak_ptr<Service> self = weak_from_this();
  return [self, position] {
    if (auto s = self.lock()) {
      std::lock_guard lock(s->status_mu_);
      // The slot is emptied, not erased: erasing would shift the positions that later unsubscribe
      // functions hold.
      s->subscribers_[position] = nullptr;
    }
  };
}

void Service::updateStatus(const Status& st) {
  std::vector<StatusFn> subscribers;
  {
    std::lock_guard lock(status_mu_);
    status_ = st;
    for (const auto& fn : subscribers_) {
      if (fn) subscribers.push_back(fn);
    }
  }
  // Works on copies with the lock released, so a subscriber can call GetStatus or unsubscribe
  // without deadlock.
  for (const auto& fn : subscribers) fn(st);
}

}  // namespace quillport::tci
