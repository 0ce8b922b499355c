#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/net/datagram_socket.h"
#include "internal/service/wsjt/proto/proto.h"
#include "internal/service/wsjtserver/wsjtx/drop_report.h"

namespace quillport::wsjtserver::wsjtx {

// Every datagram of the listener carries this id and schema number.
inline constexpr std::string_view kID = "Quillport";
inline constexpr std::uint32_t kSchema = 3;
inline constexpr std::string_view kVersion = "0.0.0";

// The listener's UDP socket, bound to a port on every local address and shared with the other
// consumers of that port, whose thread answers heartbeats, pushes the queued grid to WSJT-X and
// passes logged contacts on. Stopped or running; every operation may be called in either state.
class Socket {
 public:
  // What the socket tells its owner, from its receive thread.
  struct Hooks {
    std::function<void(const proto::QSO&)> qso_logged;
    // Whether datagrams from other computers are taken too.
    std::function<bool()> allow_other_computers;
    // A datagram from WSJT-X was taken; told at most once a second.
    std::function<void()> heard;
  };

  Socket();

  // Binds the socket, joins the groups and starts the receive thread; does nothing when already
  // running. A failure is logged, leaves the socket stopped and is returned; groups that cannot
  // be joined are logged in one line, and the socket goes on without them. Datagrams from other
  // computers are answered and passed on only while `allow_other_computers` says so; others
  // are dropped, counted and reported (DropReport).
  Error Start(std::int64_t port, Hooks hooks);
  // Closes the socket, joins the receive thread and forgets the WSJT-X address and the
  // queued grid; logs "WSJT-X listener stopped" every time.
  void Stop();

  // Queues `grid` (unless empty) and sends it at once when WSJT-X is known.
  void BroadcastGrid(const std::string& grid);

 private:
  bool allowsOtherComputers();
  void tellHeard();
  void handleDatagram(net::DatagramSocket::Socket& socket, std::span<const std::uint8_t> datagram,
                      const net::DatagramSocket::Endpoint& from);

  DropReport drops_;  // the receive thread's own, like the next
  std::optional<std::chrono::steady_clock::time_point> last_told_heard_;
  std::mutex mu_;  // guards the members below
  Hooks hooks_;
  std::string pending_grid_;
  std::optional<net::DatagramSocket::Endpoint> wsjtx_addr_;  // sender of the latest heartbeat
  net::DatagramSocket socket_;                               // last member: stopped first
};

}  // namespace quillport::wsjtserver::wsjtx
