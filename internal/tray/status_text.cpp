#include "internal/tray/status_text.h"

#include <fmt/format.h>

namespace quillport::tray {

std::string StatusText(const tci::Status& s) {
  if (!s.Active) return kIdleText;
  const std::string name = s.Grid.empty() ? s.SiteName : fmt::format("{} ({})", s.SiteName, s.Grid);
  if (s.ClientCount == 1) return fmt::format("{} - 1 Client", name);
  return fmt::format("{} - {} Clients", name, s.ClientCount);
}

std::string TrayText(const tci::Status& s, const std::vector<status::Line>& lines) {
  for (const status::Topic topic : {status::Topic::Server, status::Topic::Certificate}) {
    const auto index = static_cast<std::size_t>(topic);
    if (index < lines.size() && !lines[index].fault.empty()) return lines[index].fault;
  }
  return StatusText(s);
}

std::string StatusLines(const std::vector<status::Line>& lines) {
  std::string text;
  for (const status::Line& line : lines) {
    if (!text.empty()) text += '\n';
    text += line.text;
  }
  return text;
}

}  // namespace quillport::tray
