#pragma once

#include <chrono>
#include <cstddef>

namespace quillport::net {

// The bounds that keep one broken or hostile peer from exhausting the program. Reaching one
// ends that peer's connection only, with one log line.

// What one WebSocket route takes and keeps for its peer.
struct WebSocketLimits {
  // The largest message read, checked from the frame header before anything is allocated;
  // a larger one closes the connection with status 1009.
  std::size_t max_message_bytes;
  // Bytes queued to the peer and not yet written; past this the peer is not reading and the
  // connection is closed.
  std::size_t max_queued_bytes;
};

// The console's control channel: small JSON messages.
inline constexpr WebSocketLimits kControlLimits{1 << 20, 8 << 20};
// TCI clients on "/" and the console's relays on "/client/<id>": audio and IQ frames are a few
// KiB. Relayed writes are awaited, so their queue holds little; the cap leaves room for the
// messages buffered before a relay arrives.
inline constexpr WebSocketLimits kRelayLimits{16 << 20, 64 << 20};

// Time for everything before a request: the first bytes and, for TLS, the handshake.
inline constexpr std::chrono::seconds kFirstBytesTimeout{10};
// Time for a request's headers, from the first bytes or the end of the previous request.
inline constexpr std::chrono::seconds kRequestTimeout{30};
// Time for a closing WebSocket to end its TCP connection, whatever the peer does.
inline constexpr std::chrono::seconds kCloseTimeout{1};

// How long a connection may take before its requests (tests shorten them).
struct ConnectionTimeouts {
  std::chrono::steady_clock::duration first_bytes = kFirstBytesTimeout;
  std::chrono::steady_clock::duration request = kRequestTimeout;
};

}  // namespace quillport::net
