#pragma once

// The TCI client endpoint ("/") and the relay endpoint ("/client/<id>"): pass every message
// between a local client and the console's relay for it, unchanged and with its type.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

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

// The same as a format argument: made only when the line is written.
struct Summary {
  std::int64_t msg_type;
  std::string_view data;
};

}  // namespace quillport::tci

template <>
struct fmt::formatter<quillport::tci::Summary> : fmt::formatter<std::string_view> {
  auto format(const quillport::tci::Summary& s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quillport::tci::msgSummary(s.msg_type, s.data),
                                                    ctx);
  }
};
