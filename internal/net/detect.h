#pragma once

#include <string_view>

namespace quillport::net {

enum class Protocol {
  kNeedMore,  // the bytes so far could still start either kind
  kTLS,       // a TLS handshake record: 0x16, then version 0x03 0x00 to 0x03 0x03
  kHTTP,      // an HTTP/1 method name
  kUnknown,   // neither: the connection is to be closed
};

// Decides what a connection speaks from its first bytes. With `eof` no more bytes will come.
Protocol Classify(std::string_view first_bytes, bool eof);

}  // namespace quillport::net
