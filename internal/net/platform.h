#pragma once

#include <boost/system/error_code.hpp>

namespace quillport::net::detail {

// Whether a listener sets SO_REUSEADDR: on POSIX systems it lets a restarted server bind while
// old connections linger in TIME_WAIT; on Windows it would let another program take the port.
bool reuseAddressOnListen();

// Whether `ec` is this system's own way of ending an operation on a socket closed meanwhile,
// beside the portable operation_aborted and bad_descriptor.
bool systemClosedSocketError(const boost::system::error_code& ec);

}  // namespace quillport::net::detail
