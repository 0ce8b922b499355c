#include "internal/service/general/desktop_entry.h"

namespace quillport::general {
namespace {

// Exec's argument quoting, then the escaping of every string value of an entry: a backslash
// in the path ends up as four.
std::optional<std::string> quotedExec(const std::string& path) {
  std::string out = "\"";
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    switch (c) {
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::optional<std::string> desktopEntry(const std::string& executable) {
  const auto exec = quotedExec(executable);
  if (!exec) return std::nullopt;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quillport\n"
         "Exec=" +
         *exec +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace quillport::general
