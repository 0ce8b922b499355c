#pragma once

// The program's configuration folder as a copy that ran before leaves it, for the tests and
// benchmarks that start the program or its services.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quillport::testing {

struct FolderSeed {
  FolderSeed(std::string config_json = {}, std::vector<std::string> allowed_origins = {})
      : config_json(std::move(config_json)), allowed_origins(std::move(allowed_origins)) {}

  std::string config_json;                   // config.json; none when empty
  std::vector<std::string> allowed_origins;  // in endpoints.json, when any
  std::string console_url;                   // in endpoints.json, when not empty
  bool certificate = true;                   // a cached self-signed certificate (90 days)
};

// Fills `folder` (made when missing) as `seed` says. Its endpoints.json always points the
// certificate service at a closed loopback port, so that nothing is fetched from elsewhere.
void SeedConfigFolder(const std::filesystem::path& folder, const FolderSeed& seed);

}  // namespace quillport::testing
