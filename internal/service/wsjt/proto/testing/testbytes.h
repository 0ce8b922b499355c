#pragma once

// Byte builders for tests of the WSJT-X datagrams, written independently of the codec.

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace quillport::proto::testing {

using ByteVec = std::vector<std::uint8_t>;

// "ADBC CBDA 01": hexadecimal digits, blanks ignored.
inline ByteVec Hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  ByteVec out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    if (high < 0) {
      high = nibble(c);
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + nibble(c)));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

inline ByteVec BE32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

inline ByteVec BE64(std::uint64_t v) {
  ByteVec out = BE32(static_cast<std::uint32_t>(v >> 32));
  const ByteVec low = BE32(static_cast<std::uint32_t>(v));
  out.insert(out.end(), low.begin(), low.end());
  return out;
}

// The bytes of `s`, with no count.
inline ByteVec Raw(std::string_view s) { return ByteVec(s.begin(), s.end()); }

// A text field: the byte count, then the bytes.
inline ByteVec Text(std::string_view s) {
  ByteVec out = BE32(static_cast<std::uint32_t>(s.size()));
  for (char c : s) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

inline ByteVec Cat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const ByteVec& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace quillport::proto::testing
