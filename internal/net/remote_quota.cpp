/*
 * Counts the connections open from other computers, per address and in all. Admit checks both caps
 * and raises both counts under one lock, so that callers on several threads cannot overshoot;
 * destroying or reassigning the ticket lowers them through release. Keys pass through Unmapped, so
 * a mapped IPv6 peer shares its IPv4 entry.
 */
#include "internal/net/remote_quota.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/net/endpoint.h"
#include "internal/net/platform.h"
#include "internal/net/upgrade.h"

namespace quillport::net {

RemoteQuota::Ticket::Ticket(Ticket&& other) noexcept
    : quota_(std::exchange(other.quota_, nullptr)), address_(other.address_) {}

RemoteQuota::Ticket& RemoteQuota::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    if (quota_) quota_->release(address_);
    quota_ = std::exchange(other.quota_, nullptr);
    address_ = other.address_;
  }
  return *this;
}

RemoteQuota::Ticket::~Ticket() {
  if (quota_) quota_->release(address_);
}

RemoteQuota::RemoteQuota(std::size_t per_address, std::size_t total)
    : per_address_(per_address), total_cap_(total) {}

RemoteQuota& RemoteQuota::Program() {
  static RemoteQuota quota(32, std::min<std::size_t>(128, detail::descriptorLimit() / 4));
  return quota;
}

bool RemoteQuota::Admit(const boost::asio::ip::address& peer, Ticket& ticket,
                        std::string& refusal) {
  if (IsLoopback(peer)) return true;
  const auto address = Unmapped(peer);
  std::lock_guard lock(mu_);
  std::size_t& from = open_[address];
  if (from >= per_address_) {
    refusal = fmt::format("{} connections from {} are open", from, address.to_string());
    return false;
  }
  if (total_ >= total_cap_) {
    // The lookup above made a zero entry for a new address; a refused peer must not leave it
    // behind.
    if (from == 0) open_.erase(address);
    refusal = fmt::format("{} connections from other computers are open", total_);
    return false;
  }
  ++from;
  ++total_;
  // The ticket must come in empty: assigning over one that holds a place here calls release, which
  // locks mu_ again.
  ticket = Ticket(this, address);
  return true;
}

std::size_t RemoteQuota::From(const boost::asio::ip::address& address) const {
  std::lock_guard lock(mu_);
  auto it = open_.find(Unmapped(address));
  return it == open_.end() ? 0 : it->second;
}

std::size_t RemoteQuota::Total() const {
  std::lock_guard lock(mu_);
  return total_;
}

void RemoteQuota::release(const boost::asio::ip::address& address) {
  std::lock_guard lock(mu_);
  auto it = open_.find(address);
  if (it == open_.end()) return;
  // Dropping the entry at zero keeps departed addresses from piling up in the map.
  if (--it->second == 0) open_.erase(it);
  --total_;
}

}  // namespace quillport::net
