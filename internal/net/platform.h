#pragma once

namespace quillport::net::detail {

// Whether a listener sets SO_REUSEADDR: on POSIX systems it lets a restarted server bind while
// old connections linger in TIME_WAIT; on Windows it would let another program take the port.
bool reuseAddressOnListen();

}  // namespace quillport::net::detail
