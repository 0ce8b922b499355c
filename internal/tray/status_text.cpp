#include "internal/tray/status_text.h"

#include <fmt/format.h>

namespace quillport::tray {

std::string StatusText(const tci::Status& s) {
  if (!s.Active) return kIdleText;
  const std::string name = s.Grid.empty() ? s.SiteName : fmt::format("{} ({})", s.SiteName, s.Grid);
  if (s.ClientCount == 1) return fmt::format("{} - 1 Client", name);
  return fmt::format("{} - {} Clients", name, s.ClientCount);
}

}  // namespace quillport::tray
