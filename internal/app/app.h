#pragma once

#include <memory>

#include "internal/config/config.h"

namespace quillport::app {

// Owns one instance of every service for the life of the process and is the only object that
// knows them all.
class App {
 public:
  // Loads the configuration and builds every service; never fails.
  static std::unique_ptr<App> New();

  // Starts the services in their fixed order. A service that fails logs it; the rest still start.
  void Start();
  // Stops the services in their fixed order; may run more than once.
  void Quit();

  const std::shared_ptr<config::Config>& Config() const { return config_; }

 private:
  App() = default;

  std::shared_ptr<config::Config> config_;
};

}  // namespace quillport::app
