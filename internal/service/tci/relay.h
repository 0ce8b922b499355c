#pragma once

// The TCI client endpoint ("/") and the relay endpoint ("/client/<id>"): pass every message
// between a local client and the console's relay for it, unchanged and with its type.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace quillport::hub {
class Hub;
}

namespace quillport::tci {

// Where the TCI endpoint hands the session's grid whenever a client registers.
class GridBroadcaster {
 public:
  virtual ~GridBroadcaster() = default;
  virtual void BroadcastGrid(const std::string& grid) = 0;
};

// The log's short form of a message: "text: ...", "text(N bytes): <first 200 bytes>...",
// "binary(N bytes)" or "type=T (N bytes)".
std::string msgSummary(std::int64_t msg_type, std::string_view data);

// Where the connection of request target `target` is best served: a relay ("/client/<id>")
// beside its client's connection, since every message passes between the two. Empty for any
// other target.
boost::asio::any_io_executor RelayPlacement(const hub::Hub& h, std::string_view target);

}  // namespace quillport::tci
