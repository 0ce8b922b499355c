#include "internal/base/utf8.h"

#include <cstdint>

namespace quillport::utf8 {

std::size_t DecodeRune(std::string_view s, char32_t& rune) {
  if (s.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(0);
  std::size_t len = 0;
  if (b0 < 0x80) {
    len = 1;
  } else if ((b0 >> 5) == 0x6) {
    len = 2;
  } else if ((b0 >> 4) == 0xE) {
    len = 3;
  } else if ((b0 >> 3) == 0x1E) {
    len = 4;
  }
  if (len == 0 || len > s.size()) return 0;
  if (len == 1) {
    rune = b0;
    return 1;
  }
  char32_t r = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (byte(i) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  rune = r;
  return len;
}

}  // namespace quillport::utf8
