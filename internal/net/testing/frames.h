#pragma once

// Raw WebSocket bytes for tests that play a broken or hostile peer.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillport::net::testing {

// An upgrade request for `path`, with an Origin header unless `origin` is empty.
std::string UpgradeRequest(std::string_view path, std::string_view origin = {});

// A client frame (masked, final) with `opcode` and `payload`.
std::string ClientFrame(std::uint8_t opcode, std::string_view payload);
// A client close frame with `code`.
std::string ClientClose(std::uint16_t code);
// Only the header of a client binary frame that announces `length` payload bytes.
std::string ClientFrameHeader(std::uint64_t length);

// A server frame (unmasked, final) with `opcode` and `payload`.
std::string ServerFrame(std::uint8_t opcode, std::string_view payload);
// The close frame a server sends with `code` and no reason.
std::string ServerClose(std::uint16_t code);

}  // namespace quillport::net::testing
