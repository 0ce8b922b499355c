/*
 * Builds the folder's files by plain string formatting: the optional certificate pair,
 * endpoints.json, then config.json if the seed has one. Files of those names are overwritten,
 * others stay.
 */
#include "tests/support/seeded_folder.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/net/testing/ports.h"
#include "internal/service/server/cert/testing/pki.h"
#include "tests/support/support.h"

namespace quillport::testing {

void SeedConfigFolder(const std::filesystem::path& folder, const FolderSeed& seed) {
  std::filesystem::create_directories(folder);
  if (seed.certificate) {
    const cert::testing::Leaf pair = cert::testing::SelfSigned();
    WriteFile(folder / "cert.pem", pair.cert_pem);
    WriteFile(folder / "key.pem", pair.key_pem);
  }
  // The object stays open until the write; each optional member brings its leading comma.
  std::string endpoints =
      fmt::format(R"({{"service_url":"https://127.0.0.1:{}")", net::testing::FreePort());
  if (!seed.console_url.empty())
    endpoints += fmt::format(R"(,"console_url":"{}")", seed.console_url);
  // Origins a and b give ["a","b"]: the separator supplies the inner quotes, the format the outer
  // ones.
  if (!seed.allowed_origins.empty()) {
    endpoints +=
        fmt::format(R"(,"allowed_origins":["{}"])", fmt::join(seed.allowed_origins, R"(",")"));
  }
  WriteFile(folder / "endpoints.json", endpoints + "}");
  if (!seed.config_json.empty()) WriteFile(folder / "config.json", seed.config_json);
}

}  // namespace quillport::testing
