#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillport::tray {

// The port field's label; the window's error texts name the field by it.
inline constexpr char kPortLabel[] = "Quillport Port";
// What the window says when the field holds no port number.
inline constexpr char kPortNotANumber[] = "Quillport Port must be a number";

// A decimal integer with an optional leading + or -, no spaces, within the 64-bit signed
// range; nullopt for anything else.
std::optional<std::int64_t> ParsePort(std::string_view text);

}  // namespace quillport::tray
