#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "internal/net/remote_quota.h"

namespace quillport::net::detail {

// One accepted connection, from its first byte to its end.
struct Conn : std::enable_shared_from_this<Conn> {
  enum class State { kIdle, kBusy, kHijacked };

  explicit Conn(boost::asio::any_io_executor s)
      : strand(s), deadline(std::make_unique<boost::asio::steady_timer>(std::move(s))) {}

  // Closes the connection unless Disarm comes first. On the strand only, before EndDeadlines.
  void Arm(std::chrono::steady_clock::duration timeout);
  void Disarm();
  // An open WebSocket has no deadline: its timer goes. On the strand only.
  void EndDeadlines();

  boost::asio::any_io_executor strand;
  std::unique_ptr<boost::asio::steady_timer> deadline;  // strand only
  unsigned deadline_armed = 0;  // strand only: which arming the timer serves
  // Closes whatever the connection has become (socket, TLS stream, WebSocket). Set and called
  // on the strand only, while the connection has not ended.
  std::function<void()> closer;
  bool ended = false;          // strand only
  State state = State::kIdle;  // guarded by ConnSet
  RemoteQuota::Ticket quota;   // another computer's place, given back with the connection
};

// Every live connection of a server, with what a graceful shutdown needs: which ones are idle
// (examining first bytes or waiting for a request), busy (a request in progress) or taken over
// by a WebSocket.
class ConnSet {
 public:
  // Nullptr once the shutdown has begun.
  std::shared_ptr<Conn> Add(boost::asio::any_io_executor strand);
  // At the connection's end, on its strand.
  void Remove(const std::shared_ptr<Conn>& conn);

  // False when the server is shutting down: the request is not served.
  bool SetBusy(Conn& conn);
  // False when the server is shutting down: the connection is closed instead of kept alive.
  bool SetIdle(Conn& conn);
  void SetHijacked(Conn& conn);

  // Refuses new connections and closes the idle ones.
  void BeginShutdown();
  // Waits until no request is in progress; false at the deadline.
  bool WaitUntilQuiet(std::chrono::steady_clock::time_point deadline);
  // Closes every connection left.
  void CloseAll();

 private:
  void post(const std::shared_ptr<Conn>& conn, bool only_idle);

  std::mutex mu_;
  std::condition_variable quiet_;
  bool shutting_down_ = false;
  int busy_ = 0;
  std::set<std::shared_ptr<Conn>> conns_;
};

// A connection's place in its set, given up when the holder goes. It moves with the serving of
// the connection: from the coroutine that accepted it to the one that serves its WebSocket.
class ConnHold {
 public:
  // `conn` was added to `set`.
  ConnHold(std::shared_ptr<ConnSet> set, std::shared_ptr<Conn> conn)
      : set_(std::move(set)), conn_(std::move(conn)) {}
  ConnHold(ConnHold&&) noexcept = default;  // the moved-from one holds nothing
  ConnHold& operator=(ConnHold&&) = delete;
  ~ConnHold() {
    if (conn_) set_->Remove(conn_);
  }

  Conn& conn() const { return *conn_; }

 private:
  std::shared_ptr<ConnSet> set_;
  std::shared_ptr<Conn> conn_;
};

}  // namespace quillport::net::detail
