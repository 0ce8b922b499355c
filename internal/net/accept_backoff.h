#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <string_view>

namespace quillport::net {

// Whether the listener still works after this accept error: out of descriptors or memory for
// now, or a connection that went away while queued.
bool TemporaryAcceptError(const boost::system::error_code& ec);

// Paces an accept loop through temporary errors: it waits 5 ms, doubling up to 1 s, so that it
// never spins while new connections wait in the backlog, and recovers once descriptors are
// free again. The first error of each spell is logged as "<what>: <error>; retrying".
class AcceptBackoff {
 public:
  explicit AcceptBackoff(const boost::asio::any_io_executor& executor);

  boost::asio::awaitable<void> Wait(const boost::system::error_code& ec, std::string_view what);
  // After a successful accept.
  void Reset() { delay_ = kFirstDelay; }

 private:
  static constexpr std::chrono::milliseconds kFirstDelay{5};
  boost::asio::steady_timer timer_;
  std::chrono::milliseconds delay_ = kFirstDelay;
};

}  // namespace quillport::net
