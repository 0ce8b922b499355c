#pragma once

#include <tuple>

#include "internal/base/json.h"

namespace quillport::app {

// The outside view of the local server's settings: the TCI flag only, never the port.
struct tciExternal {
  bool Enabled = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field{"enabled", &tciExternal::Enabled});
  }
};

}  // namespace quillport::app
