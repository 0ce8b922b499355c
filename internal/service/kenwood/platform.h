#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace quillport::kenwood {

// Keep-alive probes after `seconds` idle and every `seconds` after that.
void setKeepAlivePeriod(boost::asio::ip::tcp::socket::native_handle_type handle, int seconds);

// Whether the listener sets SO_REUSEADDR: on POSIX systems it lets a restarted server bind
// while old connections linger in TIME_WAIT; on Windows it would let another program take the
// port.
bool reuseAddressOnListen();

}  // namespace quillport::kenwood
