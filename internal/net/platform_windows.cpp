#include <boost/system/system_category.hpp>

// winsock2.h first: the other system headers build on it.
#include <winsock2.h>

#include <mstcpip.h>

#include "internal/net/platform.h"
#include "internal/net/prompt_ack.h"

#include <limits>

namespace quillport::net::detail {

bool reuseAddressOnListen() { return false; }

// SO_REUSEADDR is what the WSJT-X tools set on Windows too: it lets a socket bind a port that
// others hold unless one of them took SO_EXCLUSIVEADDRUSE, which none of the group's members
// does. Without it, a consumer already on the port keeps this socket off. Which of the sharing
// sockets gets a unicast datagram is not defined on Windows.
void shareDatagramPort(boost::asio::ip::udp::socket& socket, boost::system::error_code& ec) {
  socket.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

// Wine completes the operations pending on a socket closed from another thread with
// ERROR_HANDLES_CLOSED (676, not named in MinGW's headers) rather than ERROR_OPERATION_ABORTED.
bool systemClosedSocketError(const boost::system::error_code& ec) {
  constexpr int kHandlesClosed = 676;
  return ec.category() == boost::system::system_category() && ec.value() == kHandlesClosed;
}

// Sockets are kernel objects bounded only by memory.
std::size_t descriptorLimit() { return std::numeric_limits<std::size_t>::max(); }

}  // namespace quillport::net::detail

namespace quillport::net {

// An ACK for every segment, since Windows 10 1703; older systems (and Wine) refuse it and keep
// their delays.
void AckEverySegment(NativeSocket socket) {
  DWORD every = 1;
  DWORD returned = 0;
  ::WSAIoctl(socket, SIO_TCP_SET_ACK_FREQUENCY, &every, sizeof every, nullptr, 0, &returned,
             nullptr, nullptr);
}

void AckNow(NativeSocket /*socket*/) {}

}  // namespace quillport::net
