#include "internal/tray/lan_setting.h"

#include "internal/app/app.h"

namespace quillport::tray {

LANSetting WSJTFromOtherComputers(app::App& a) {
  return {[&a] { return a.WSJTServer->AllowsLAN(); },
          [&a](bool allow) { return a.WSJTServer->SaveAllowLAN(allow); }};
}

}  // namespace quillport::tray
