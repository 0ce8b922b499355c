#include "internal/net/ack_sweep.h"

#include <utility>

namespace quillport::net {

void AckSweep::Owe(std::weak_ptr<AckDebtor> debtor) {
  std::lock_guard lock(mu_);
  owing_.push_back(std::move(debtor));
  if (armed_) return;
  armed_ = true;
  timer_.expires_after(kAckDelay);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) sweep();
  });
}

void AckSweep::sweep() {
  {
    std::lock_guard lock(mu_);
    due_.swap(owing_);
    armed_ = false;
  }
  for (const auto& weak : due_) {
    if (auto debtor = weak.lock()) debtor->AckIfOwed();
  }
  due_.clear();
}

}  // namespace quillport::net
