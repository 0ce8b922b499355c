/*
 * Joins the platform's run-at-login entry with the configuration object: saving updates both in
 * turn, while reading leaves the configuration out.
 */
#include "internal/service/general/general.h"

#include <utility>

#include "internal/service/general/os.h"

namespace quillport::general {

Service::Service(std::shared_ptr<config::Config> cfg) : cfg_(std::move(cfg)) {}

Settings Service::GetSettings() const { return Settings{osEnabled()}; }

Error Service::SaveSettings(const Settings& s) {
  // osSet reports nothing back, so the two configuration steps run even if the entry could not be
  // changed.
  osSet(s.AutoStart);
  cfg_->SetAutoStart(s.AutoStart);
  return cfg_->Save();
}

}  // namespace quillport::general
