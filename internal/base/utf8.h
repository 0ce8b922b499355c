#pragma once

#include <cstddef>
#include <string_view>

namespace quillport::utf8 {

// Decodes the UTF-8 sequence at the start of `s` into `rune`; returns its length in bytes,
// or 0 when the bytes there are not valid UTF-8 (overlong forms and surrogates included).
std::size_t DecodeRune(std::string_view s, char32_t& rune);

}  // namespace quillport::utf8
