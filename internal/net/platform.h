#pragma once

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

}  // namespace quillport::net::detail
