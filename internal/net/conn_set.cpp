#include "internal/net/conn_set.h"

#include <boost/asio/post.hpp>

#include <vector>

namespace quillport::net::detail {

void Conn::Arm(std::chrono::steady_clock::duration timeout) {
  const unsigned arming = ++deadline_armed;
  deadline->expires_after(timeout);
  deadline->async_wait([weak = weak_from_this(), arming](boost::system::error_code) {
    const auto conn = weak.lock();
    // A timer cancelled just as it expired still runs: the arming tells.
    if (!conn || conn->deadline_armed != arming || conn->ended || !conn->closer) return;
    conn->closer();
  });
}

void Conn::Disarm() {
  ++deadline_armed;
  if (deadline) deadline->cancel();
}

void Conn::EndDeadlines() {
  Disarm();
  deadline.reset();
}

std::shared_ptr<Conn> ConnSet::Add(boost::asio::any_io_executor strand) {
  std::lock_guard lock(mu_);
  if (shutting_down_) return nullptr;
  auto conn = std::make_shared<Conn>(std::move(strand));
  conns_.insert(conn);
  return conn;
}

void ConnSet::Remove(const std::shared_ptr<Conn>& conn) {
  conn->ended = true;
  conn->closer = nullptr;
  conn->Disarm();
  std::lock_guard lock(mu_);
  if (conn->state == Conn::State::kBusy) {
    --busy_;
    quiet_.notify_all();
  }
  conns_.erase(conn);
}

bool ConnSet::SetBusy(Conn& conn) {
  std::lock_guard lock(mu_);
  if (shutting_down_) return false;
  conn.state = Conn::State::kBusy;
  ++busy_;
  return true;
}

bool ConnSet::SetIdle(Conn& conn) {
  std::lock_guard lock(mu_);
  if (conn.state == Conn::State::kBusy) {
    --busy_;
    quiet_.notify_all();
  }
  conn.state = Conn::State::kIdle;
  return !shutting_down_;
}

void ConnSet::SetHijacked(Conn& conn) {
  std::lock_guard lock(mu_);
  if (conn.state == Conn::State::kBusy) {
    --busy_;
    quiet_.notify_all();
  }
  conn.state = Conn::State::kHijacked;
}

void ConnSet::BeginShutdown() {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    all.assign(conns_.begin(), conns_.end());
  }
  for (const auto& conn : all) post(conn, true);
}

bool ConnSet::WaitUntilQuiet(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return quiet_.wait_until(lock, deadline, [this] { return busy_ == 0; });
}

void ConnSet::CloseAll() {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lock(mu_);
    all.assign(conns_.begin(), conns_.end());
  }
  for (const auto& conn : all) post(conn, false);
}

void ConnSet::post(const std::shared_ptr<Conn>& conn, bool only_idle) {
  boost::asio::post(conn->strand, [this, conn, only_idle] {
    if (conn->ended || !conn->closer) return;
    if (only_idle) {
      std::lock_guard lock(mu_);
      if (conn->state != Conn::State::kIdle) return;
    }
    conn->closer();
  });
}

}  // namespace quillport::net::detail
