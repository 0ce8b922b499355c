#include "internal/tray/port_entry.h"

#include <charconv>
#include <system_error>

namespace quillport::tray {

std::optional<std::int64_t> ParsePort(std::string_view text) {
  // from_chars takes a leading '-' but not a '+'.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace quillport::tray
