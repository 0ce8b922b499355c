#pragma once

#include <cstdint>
#include <functional>

#include "internal/base/error.h"

namespace quillport::app {
class App;
}

namespace quillport::tray {

// The server's refusal of a port out of range, naming the field as the window's form does.
extern const Error ErrPortOutOfRange;

// The local server's port as the settings window reads and saves it.
struct PortSetting {
  std::function<std::int64_t()> Get;
  // Saves the port with the server's other settings unchanged; the server's error, if any.
  std::function<Error(std::int64_t port)> Save;
};

// The application's server port: the window changes the port only; the server's enabled flag
// is passed on as it is, and its range error comes back as ErrPortOutOfRange.
PortSetting ServerPort(app::App& a);

}  // namespace quillport::tray
