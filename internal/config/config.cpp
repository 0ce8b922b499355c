#include "internal/config/config.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/config/dir.h"

namespace quillport::config {
namespace {

namespace fs = std::filesystem;

constexpr fs::perms kFolderMode = fs::perms(0755);
constexpr fs::perms kFileMode = fs::perms(0644);

// The whole file, or nothing when it cannot be read for any reason.
std::optional<std::string> readWhole(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

Endpoints loadEndpoints(const fs::path& folder) {
  Endpoints endpoints = DefaultEndpoints();
  const auto text = readWhole(folder / "endpoints.json");
  if (!text) return endpoints;
  Endpoints overridden = endpoints;
  if (Error err = json::Decode(*text, overridden)) {
    log::Printf("Ignoring endpoints.json: {}", err.Message());
    return endpoints;
  }
  return overridden;
}

}  // namespace

std::string Dir() {
  const std::string appdata = appData();
  if (!appdata.empty()) return file::ToUTF8(file::FromUTF8(appdata) / "Quillport");
  return file::ToUTF8(fallbackDir());
}

Endpoints DefaultEndpoints() {
  Endpoints endpoints{QUILLPORT_SERVICE_URL, QUILLPORT_CONSOLE_URL, {}};
  std::string_view origins = QUILLPORT_ALLOWED_ORIGINS;
  while (!origins.empty()) {
    const auto end = origins.find(';');
    if (end != 0) endpoints.AllowedOrigins.emplace_back(origins.substr(0, end));
    if (end == std::string_view::npos) break;
    origins.remove_prefix(end + 1);
  }
  return endpoints;
}

Config::Config() : endpoints_(DefaultEndpoints()) {}

std::shared_ptr<Config> Load() {
  auto cfg = std::make_shared<Config>();
  const fs::path folder = file::FromUTF8(Dir());
  cfg->path_ = file::ToUTF8(folder / "config.json");
  cfg->endpoints_ = loadEndpoints(folder);

  if (const auto text = readWhole(folder / "config.json")) {
    // A partly wrong file still gives every field it holds correctly; errors are dropped.
    (void)json::Decode(*text, cfg->values_);
  }

  Config::Values& v = cfg->values_;
  if (v.TCIServerPort == 0) v.TCIServerPort = 40001;
  if (v.WSJTServerPort == 0) v.WSJTServerPort = 2237;
  if (v.WSJTClientPort == 0) v.WSJTClientPort = 2237;
  if (v.WSJTClientHost.empty()) v.WSJTClientHost = "127.0.0.1";
  if (v.KenwoodServerPort == 0) v.KenwoodServerPort = 2001;
  return cfg;
}

Error Config::Save() const {
  std::lock_guard saving(save_mu_);
  Values values;
  std::string path_utf8;
  {
    std::lock_guard lock(mu_);
    values = values_;
    path_utf8 = path_;
  }
  if (path_utf8.empty()) return Error::New("configuration file path not set");

  const fs::path path = file::FromUTF8(path_utf8);
  if (Error err = file::CreateFolders(path.parent_path(), kFolderMode)) return err;

  auto encoded = json::EncodeIndented(values);
  if (!encoded.ok()) return encoded.error();
  return file::Replace(path, encoded.value(), kFileMode);
}

std::string Config::Path() const {
  std::lock_guard lock(mu_);
  return path_;
}

template <typename T>
T Config::get(T Values::*field) const {
  std::lock_guard lock(mu_);
  return values_.*field;
}

template <typename T>
void Config::set(T Values::*field, T value) {
  std::lock_guard lock(mu_);
  values_.*field = std::move(value);
}

bool Config::GetTCIServerEnabled() const { return get(&Values::TCIServerEnabled); }
void Config::SetTCIServerEnabled(bool value) { set(&Values::TCIServerEnabled, value); }
std::int64_t Config::GetTCIServerPort() const { return get(&Values::TCIServerPort); }
void Config::SetTCIServerPort(std::int64_t value) { set(&Values::TCIServerPort, value); }
bool Config::GetAutoStart() const { return get(&Values::AutoStart); }
void Config::SetAutoStart(bool value) { set(&Values::AutoStart, value); }
bool Config::GetWSJTServerEnabled() const { return get(&Values::WSJTServerEnabled); }
void Config::SetWSJTServerEnabled(bool value) { set(&Values::WSJTServerEnabled, value); }
bool Config::GetWSJTServerAutoGrid() const { return get(&Values::WSJTServerAutoGrid); }
void Config::SetWSJTServerAutoGrid(bool value) { set(&Values::WSJTServerAutoGrid, value); }
std::int64_t Config::GetWSJTServerPort() const { return get(&Values::WSJTServerPort); }
void Config::SetWSJTServerPort(std::int64_t value) { set(&Values::WSJTServerPort, value); }
bool Config::GetWSJTServerLogContacts() const { return get(&Values::WSJTServerLogContacts); }
void Config::SetWSJTServerLogContacts(bool value) { set(&Values::WSJTServerLogContacts, value); }
bool Config::GetWSJTServerAllowLAN() const { return get(&Values::WSJTServerAllowLAN); }
void Config::SetWSJTServerAllowLAN(bool value) { set(&Values::WSJTServerAllowLAN, value); }
bool Config::GetWSJTClientEnabled() const { return get(&Values::WSJTClientEnabled); }
void Config::SetWSJTClientEnabled(bool value) { set(&Values::WSJTClientEnabled, value); }
std::string Config::GetWSJTClientHost() const { return get(&Values::WSJTClientHost); }
void Config::SetWSJTClientHost(std::string value) {
  set(&Values::WSJTClientHost, std::move(value));
}
std::int64_t Config::GetWSJTClientPort() const { return get(&Values::WSJTClientPort); }
void Config::SetWSJTClientPort(std::int64_t value) { set(&Values::WSJTClientPort, value); }
bool Config::GetKenwoodServerEnabled() const { return get(&Values::KenwoodServerEnabled); }
void Config::SetKenwoodServerEnabled(bool value) { set(&Values::KenwoodServerEnabled, value); }
std::int64_t Config::GetKenwoodServerPort() const { return get(&Values::KenwoodServerPort); }
void Config::SetKenwoodServerPort(std::int64_t value) { set(&Values::KenwoodServerPort, value); }

}  // namespace quillport::config
