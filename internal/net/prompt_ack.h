#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace quillport::net {

// A peer whose socket keeps Nagle's algorithm on (a CAT program's, say) holds its next small
// write until what it sent before is acknowledged, and a command that gets no answer is
// acknowledged only when the delayed-ACK timer fires (about 40 ms on Linux, 200 ms on Windows).
// Both ask the system to acknowledge at once: the first when a connection is accepted (kept by
// Windows for the socket's life), the second after a read (Linux goes back to delaying by
// itself; the Kenwood bridge asks after every read, a WebSocket through the AckSweep). Errors
// are ignored: the connection works either way, only slower.
using NativeSocket = boost::asio::ip::tcp::socket::native_handle_type;
// Whether AckNow does anything on this system.
#ifdef __linux__
inline constexpr bool kAckNowWorks = true;
#else
inline constexpr bool kAckNowWorks = false;
#endif
void AckEverySegment(NativeSocket socket);
void AckNow(NativeSocket socket);

}  // namespace quillport::net
