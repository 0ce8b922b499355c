/*
 * Writes a ready-made configuration folder in one pass: a fresh certificate and its key, then
 * endpoints.json, then the caller's config.json.
 */
#include "internal/net/testing/seeded_folder.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>

#include "internal/net/testing/client.h"

namespace quillport::net::testing {
namespace {

void write(const std::filesystem::path& path, std::string_view text) {
  // The stream is a temporary, so the file is flushed and closed when this statement ends.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

void SeedConfigFolder(const std::filesystem::path& folder, std::string_view config_json,
                      const std::vector<std::string>& allowed_origins) {
  std::filesystem::create_directories(folder);
  const SelfSigned pair = MakeSelfSigned(90);
  write(folder / "cert.pem", pair.cert_pem);
  write(folder / "key.pem", pair.key_pem);
  std::string origins;
  if (!allowed_origins.empty()) {
    // Origins a and b give ,"allowed_origins":["a","b"] here; the leading comma continues the
    // object that service_url begins.
    origins = fmt::format(R"(,"allowed_origins":["{}"])", fmt::join(allowed_origins, R"(",")"));
  }
  write(folder / "endpoints.json",
        fmt::format(R"({{"service_url":"https://127.0.0.1:{}"{}}})", FreePort(), origins));
  write(folder / "config.json", config_json);
}

}  // namespace quillport::net::testing
