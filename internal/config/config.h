#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace quillport::config {

// The configuration folder: APPDATA joined with "Quillport". Not created here.
std::string Dir();

// Settings kept outside config.json: build-time defaults, optionally overridden by the
// read-only file endpoints.json in the configuration folder.
struct Endpoints {
  std::string ServiceURL;                   // certificate endpoint's base address (scheme and host)
  std::string ConsoleURL;                   // web console's base address (scheme and host)
  std::vector<std::string> AllowedOrigins;  // origins allowed to open WebSockets

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field{"service_url", &Endpoints::ServiceURL},
                           json::Field{"console_url", &Endpoints::ConsoleURL},
                           json::Field{"allowed_origins", &Endpoints::AllowedOrigins});
  }
};

// The built-in endpoints of this build.
Endpoints DefaultEndpoints();

// The settings of every service: a thread-safe store shared by all of them.
class Config {
 public:
  // The defaults, with no file behind them.
  Config();

  // Writes config.json (folder 0755, file 0644). Returns the platform's error unchanged.
  Error Save() const;

  // The full path of config.json, set by Load.
  std::string Path() const;
  const Endpoints& GetEndpoints() const { return endpoints_; }

  bool GetTCIServerEnabled() const;
  void SetTCIServerEnabled(bool value);
  std::int64_t GetTCIServerPort() const;
  void SetTCIServerPort(std::int64_t value);
  bool GetAutoStart() const;
  void SetAutoStart(bool value);
  bool GetWSJTServerEnabled() const;
  void SetWSJTServerEnabled(bool value);
  bool GetWSJTServerAutoGrid() const;
  void SetWSJTServerAutoGrid(bool value);
  std::int64_t GetWSJTServerPort() const;
  void SetWSJTServerPort(std::int64_t value);
  bool GetWSJTServerLogContacts() const;
  void SetWSJTServerLogContacts(bool value);
  // Whether the WSJT-X listener hears other computers, not only this one.
  bool GetWSJTServerAllowLAN() const;
  void SetWSJTServerAllowLAN(bool value);
  bool GetWSJTClientEnabled() const;
  void SetWSJTClientEnabled(bool value);
  std::string GetWSJTClientHost() const;
  void SetWSJTClientHost(std::string value);
  std::int64_t GetWSJTClientPort() const;
  void SetWSJTClientPort(std::int64_t value);
  bool GetKenwoodServerEnabled() const;
  void SetKenwoodServerEnabled(bool value);
  std::int64_t GetKenwoodServerPort() const;
  void SetKenwoodServerPort(std::int64_t value);

 private:
  friend std::shared_ptr<Config> Load();

  // The thirteen settings, in the order and under the keys of config.json.
  struct Values {
    bool TCIServerEnabled = true;
    std::int64_t TCIServerPort = 40001;
    bool AutoStart = false;
    bool WSJTServerEnabled = true;
    bool WSJTServerAutoGrid = true;
    std::int64_t WSJTServerPort = 2237;
    bool WSJTServerLogContacts = false;
    bool WSJTServerAllowLAN = false;
    bool WSJTClientEnabled = false;
    std::string WSJTClientHost = "127.0.0.1";
    std::int64_t WSJTClientPort = 2237;
    bool KenwoodServerEnabled = false;
    std::int64_t KenwoodServerPort = 2001;

    static constexpr auto JsonFields() {
      return std::make_tuple(
          json::Field{"tci_server_enabled", &Values::TCIServerEnabled},
          json::Field{"tci_server_port", &Values::TCIServerPort},
          json::Field{"auto_start", &Values::AutoStart},
          json::Field{"wsjt_server_enabled", &Values::WSJTServerEnabled},
          json::Field{"wsjt_server_auto_grid", &Values::WSJTServerAutoGrid},
          json::Field{"wsjt_server_port", &Values::WSJTServerPort},
          json::Field{"wsjt_server_log_contacts", &Values::WSJTServerLogContacts},
          json::Field{"wsjt_server_allow_lan", &Values::WSJTServerAllowLAN},
          json::Field{"wsjt_client_enabled", &Values::WSJTClientEnabled},
          json::Field{"wsjt_client_host", &Values::WSJTClientHost},
          json::Field{"wsjt_client_port", &Values::WSJTClientPort},
          json::Field{"kenwood_server_enabled", &Values::KenwoodServerEnabled},
          json::Field{"kenwood_server_port", &Values::KenwoodServerPort});
    }
  };

  template <typename T>
  T get(T Values::*field) const;
  template <typename T>
  void set(T Values::*field, T value);

  // Plain mutexes, not a read-write lock: each holder only copies a few fields, and MinGW's
  // read-write lock fails its first lock (EINVAL, which std::shared_mutex ignores) when two
  // threads take it at once, after which it can hang. A save copies the values under mu_ and
  // writes them outside it, one save at a time (save_mu_), so a later save never writes older
  // values.
  mutable std::mutex mu_;
  mutable std::mutex save_mu_;
  Values values_;
  std::string path_;
  Endpoints endpoints_;
};

// Reads config.json (and endpoints.json) from Dir() over the defaults. Never fails and
// never writes.
std::shared_ptr<Config> Load();

}  // namespace quillport::config
