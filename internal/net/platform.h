#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>

namespace quillport::net::detail {

// Whether a listener sets SO_REUSEADDR: on POSIX systems it lets a restarted server bind while
// old connections linger in TIME_WAIT; on Windows it would let another program take the port.
bool reuseAddressOnListen();

// Lets other programs' sockets bind the UDP port that `socket` is about to bind, and binds it
// beside theirs: every socket joined to a group then gets each of the group's datagrams.
void shareDatagramPort(boost::asio::ip::udp::socket& socket, boost::system::error_code& ec);

// Whether `ec` is this system's own way of ending an operation on a socket closed meanwhile,
// beside the portable operation_aborted and bad_descriptor.
bool systemClosedSocketError(const boost::system::error_code& ec);

// How many descriptors this process may have open (sockets among them); no practical bound
// where the system sets none.
std::size_t descriptorLimit();

// A peer whose socket keeps Nagle's algorithm on (a CAT program's, say) holds its next small
// write until what it sent before is acknowledged, and a command that gets no answer is
// acknowledged only when the delayed-ACK timer fires (about 40 ms on Linux, 200 ms on Windows).
// Both ask the system to acknowledge at once: the first when a connection is accepted (kept by
// Windows for the socket's life), the second after each read (Linux goes back to delaying by
// itself). Errors are ignored: the connection works either way, only slower.
using NativeSocket = boost::asio::ip::tcp::socket::native_handle_type;
void ackEverySegment(NativeSocket socket);
void ackNow(NativeSocket socket);

}  // namespace quillport::net::detail
