#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace quillport::kenwood {

// Keep-alive probes after `seconds` idle and every `seconds` after that.
void setKeepAlivePeriod(boost::asio::ip::tcp::socket::native_handle_type handle, int seconds);

}  // namespace quillport::kenwood
