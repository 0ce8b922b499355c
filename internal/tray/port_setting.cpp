#include "internal/tray/port_setting.h"

#include <string>

#include "internal/app/app.h"
#include "internal/service/server/server.h"
#include "internal/tray/port_entry.h"

namespace quillport::tray {

// The server's own text names it "Server Port", as the console's settings do.
const Error ErrPortOutOfRange =
    Error::New(std::string(kPortLabel) + " must be between 1 and 65535");

PortSetting ServerPort(app::App& a) {
  return {[&a] { return a.Server->GetSettings().Port; },
          [&a](std::int64_t port) {
            Error err = a.SaveServerPort(port);
            return err.Is(server::ErrInvalidPort) ? ErrPortOutOfRange : err;
          }};
}

}  // namespace quillport::tray
