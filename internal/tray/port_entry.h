#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillport::tray {

// A decimal integer with an optional leading + or -, no spaces, within the 64-bit signed
// range; nullopt for anything else.
std::optional<std::int64_t> ParsePort(std::string_view text);

}  // namespace quillport::tray
