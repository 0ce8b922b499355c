#include "internal/net/testing/frames.h"

#include <fmt/format.h>

namespace quillport::net::testing {
namespace {

constexpr char kMask[4] = {0x12, 0x34, 0x56, 0x78};

std::string header(std::uint8_t opcode, std::uint64_t length, bool masked) {
  std::string out;
  out += static_cast<char>(0x80 | opcode);
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  if (length < 126) {
    out += static_cast<char>(mask_bit | static_cast<char>(length));
  } else if (length <= 0xffff) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xff);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
  }
  if (masked) out.append(kMask, 4);
  return out;
}

std::string closePayload(std::uint16_t code) {
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

}  // namespace

std::string UpgradeRequest(std::string_view path, std::string_view origin) {
  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
      path);
  if (!origin.empty()) request += fmt::format("Origin: {}\r\n", origin);
  return request + "\r\n";
}

std::string ClientFrame(std::uint8_t opcode, std::string_view payload) {
  std::string out = header(opcode, payload.size(), true);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out += static_cast<char>(payload[i] ^ kMask[i % 4]);
  return out;
}

std::string ClientClose(std::uint16_t code) { return ClientFrame(0x8, closePayload(code)); }

std::string ClientFrameHeader(std::uint64_t length) { return header(0x2, length, true); }

std::string ServerFrame(std::uint8_t opcode, std::string_view payload) {
  return header(opcode, payload.size(), false) + std::string(payload);
}

std::string ServerClose(std::uint16_t code) { return ServerFrame(0x8, closePayload(code)); }

}  // namespace quillport::net::testing
