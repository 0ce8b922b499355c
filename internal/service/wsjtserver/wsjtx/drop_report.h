#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/net/datagram_socket.h"

namespace quillport::wsjtserver::wsjtx {

// Whether a datagram came from this computer: a loopback sender, also one that sent to a group
// on the loopback interface. Other computers cannot use these addresses: the system drops what
// claims them on any other interface.
bool FromThisComputer(const net::DatagramSocket::Endpoint& sender);

// Counts the datagrams dropped because they came from other computers, and words them in at
// most one log line a minute: a peer that sends many costs no more than that.
class DropReport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{60};

  // Counts one datagram from `sender`. The line to log now, if any: the first drop's at once,
  // then one with everything dropped since, once a minute has passed since the last line.
  std::optional<std::string> Dropped(const net::DatagramSocket::Endpoint& sender,
                                     Clock::time_point now);

 private:
  std::uint64_t count_ = 0;
  std::optional<Clock::time_point> last_line_;
};

}  // namespace quillport::wsjtserver::wsjtx
