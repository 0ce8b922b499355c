#include "internal/tray/port_setting.h"

#include "internal/app/app.h"

namespace quillport::tray {

PortSetting ServerPort(app::App& a) {
  return {[&a] { return a.Server->GetSettings().Port; },
          [&a](std::int64_t port) { return a.SaveServerPort(port); }};
}

}  // namespace quillport::tray
