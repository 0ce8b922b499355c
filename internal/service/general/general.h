#pragma once

#include <memory>
#include <tuple>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/config/config.h"

namespace quillport::general {

struct Settings {
  bool AutoStart = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field{"auto_start", &Settings::AutoStart});
  }
};

// Whether the program starts by itself at login. The operating system's own entry is the
// setting; config.json only mirrors the last choice.
class Service {
 public:
  explicit Service(std::shared_ptr<config::Config> cfg);

  // Reads the operating system's entry only.
  Settings GetSettings() const;
  // Changes the entry (silently doing nothing when it cannot), then stores and saves the
  // choice. Returns the configuration's save error only.
  Error SaveSettings(const Settings& s);

 private:
  std::shared_ptr<config::Config> cfg_;
};

}  // namespace quillport::general
