#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillport {

// Double-quoted text with backslash escapes for quotes, backslashes and control characters;
// printable Unicode is kept and invalid UTF-8 bytes are written as \xHH.
std::string Quote(std::string_view text);

// The same escapes without the quotes, and with quotes and backslashes kept as they are.
std::string Escape(std::string_view text);

// How much of a peer's text goes into one log line.
inline constexpr std::size_t kPeerTextBytes = 256;

// Text that came from a peer, made fit for one log line: escaped as Escape does, so a peer can
// neither start a line of its own nor send control codes to a terminal, and cut after
// kPeerTextBytes with a marker giving its full length.
std::string PeerText(std::string_view text);

}  // namespace quillport
