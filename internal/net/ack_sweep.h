#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace quillport::net {

// A connection that may owe its peer an ACK for what it has read.
class AckDebtor {
 public:
  // Acknowledges now, unless something it wrote since has carried the ACK; on any thread.
  virtual void AckIfOwed() = 0;

 protected:
  ~AckDebtor() = default;
};

// The ACKs owed by the connections of one event loop, sent together at most kAckDelay after the
// reads that owe them. A peer that keeps Nagle's algorithm on waits for the ACK of a command
// that gets no answer before it sends the next; the system's own delay (about 40 ms on Linux)
// would hold it that long. Asking for the ACK at every read costs an ACK packet of its own for
// every message, even those answered at once, whose answer carries the ACK anyway.
class AckSweep {
 public:
  static constexpr std::chrono::milliseconds kAckDelay{1};

  explicit AckSweep(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}

  // `debtor` read what its peer sent and has not answered yet; from any thread.
  void Owe(std::weak_ptr<AckDebtor> debtor);

 private:
  void sweep();

  std::mutex mu_;
  boost::asio::steady_timer timer_;
  std::vector<std::weak_ptr<AckDebtor>> owing_;
  bool armed_ = false;                         // a sweep is due
  std::vector<std::weak_ptr<AckDebtor>> due_;  // the sweep's own, kept for its room
};

}  // namespace quillport::net
