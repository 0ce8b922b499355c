#include "internal/tray/diagnostics.h"

#include <fmt/format.h>

#include "internal/base/process.h"
#include "internal/version/version.h"

namespace quillport::tray {

std::string DiagnosticsText(const std::vector<status::Line>& lines,
                            const std::vector<std::string>& log_lines) {
  std::string text =
      fmt::format("Quillport {} on {}\n\nStatus:\n", version::Value, process::SystemName());
  for (const status::Line& line : lines) text += "  " + line.text + "\n";
  text += fmt::format("\nLast {} log lines:\n", log_lines.size());
  for (const std::string& line : log_lines) {
    text += line;
    if (line.empty() || line.back() != '\n') text += '\n';
  }
  return text;
}

}  // namespace quillport::tray
