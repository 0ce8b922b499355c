#include "internal/base/quote.h"

#include "internal/base/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace quillport {
namespace {

// Control, format and separator characters print escaped; everything else is kept.
bool isPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  return true;
}

// Printable ASCII that stays as it is.
bool plainASCII(char c, bool quoting) {
  return c >= 0x20 && c < 0x7F && !(quoting && (c == '"' || c == '\\'));
}

// Appends `text` with its non-printable characters escaped; `quoting` escapes quotes and
// backslashes too.
void appendEscaped(std::string& out, std::string_view text, bool quoting) {
  out.reserve(out.size() + text.size());
  while (!text.empty()) {
    // Most text is plain ASCII: a run of it at a time.
    std::size_t run = 0;
    while (run < text.size() && plainASCII(text[run], quoting)) ++run;
    if (run > 0) {
      out.append(text.substr(0, run));
      text.remove_prefix(run);
      continue;
    }
    char32_t rune = 0;
    std::size_t len = utf8::DecodeRune(text, rune);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (rune) {
      case '"':
        out += quoting ? "\\\"" : "\"";
        break;
      case '\\':
        out += quoting ? "\\\\" : "\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrintable(rune)) {
          out.append(text.substr(0, len));
        } else if (rune < 0x20 || rune == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(rune));
        } else if (rune < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(rune));
        }
    }
    text.remove_prefix(len);
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  appendEscaped(out, text, true);
  out += '"';
  return out;
}

std::string Escape(std::string_view text) {
  std::string out;
  appendEscaped(out, text, false);
  return out;
}

std::string PeerText(std::string_view text) {
  if (text.size() <= kPeerTextBytes) return Escape(text);
  // Cut on a character boundary, so the kept part escapes as it would whole.
  std::size_t cut = 0;
  for (char32_t rune = 0; cut < kPeerTextBytes;) {
    const std::size_t len = std::max<std::size_t>(1, utf8::DecodeRune(text.substr(cut), rune));
    if (cut + len > kPeerTextBytes) break;
    cut += len;
  }
  return fmt::format("{}... ({} bytes in all)", Escape(text.substr(0, cut)), text.size());
}

}  // namespace quillport
