#include "internal/net/platform.h"
#include "internal/net/prompt_ack.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <limits>

namespace quillport::net::detail {

bool reuseAddressOnListen() { return true; }

// Every socket on the port must ask for it, as the WSJT-X tools do; a unicast datagram then
// reaches one of them only (an IPv4 socket before an IPv6 one, else the one bound last).
void shareDatagramPort(boost::asio::ip::udp::socket& socket, boost::system::error_code& ec) {
  socket.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

bool systemClosedSocketError(const boost::system::error_code& /*ec*/) { return false; }

std::size_t descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace quillport::net::detail

namespace quillport::net {

// What Linux has is per read; elsewhere the system's own delays stand.
void AckEverySegment(NativeSocket /*socket*/) {}

void AckNow([[maybe_unused]] NativeSocket socket) {
#ifdef TCP_QUICKACK
  const int on = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
}

}  // namespace quillport::net
