#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillport::net::testing {

// Fills `folder` as a Quillport that ran before leaves it: a cached self-signed certificate
// good for 90 days, an endpoints.json that points the certificate service at a closed loopback
// port (and lists `allowed_origins`, when any), and `config_json` as config.json.
void SeedConfigFolder(const std::filesystem::path& folder, std::string_view config_json,
                      const std::vector<std::string>& allowed_origins = {});

}  // namespace quillport::net::testing
