#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/support.h"

namespace quillport::config {

inline constexpr char kDefaultFile[] =
    "{\n"
    "  \"tci_server_enabled\": true,\n"
    "  \"tci_server_port\": 40001,\n"
    "  \"auto_start\": false,\n"
    "  \"wsjt_server_enabled\": true,\n"
    "  \"wsjt_server_auto_grid\": true,\n"
    "  \"wsjt_server_port\": 2237,\n"
    "  \"wsjt_server_log_contacts\": false,\n"
    "  \"wsjt_server_allow_lan\": false,\n"
    "  \"wsjt_client_enabled\": false,\n"
    "  \"wsjt_client_host\": \"127.0.0.1\",\n"
    "  \"wsjt_client_port\": 2237,\n"
    "  \"kenwood_server_enabled\": false,\n"
    "  \"kenwood_server_port\": 2001\n"
    "}";

// A configuration folder of the test's own, named by APPDATA.
class ConfigTest : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return tmp_.path() / "Quillport"; }
  std::filesystem::path file() const { return folder() / "config.json"; }
  void writeConfig(const std::string& text) {
    std::filesystem::create_directories(folder());
    ::quillport::testing::WriteFile(file(), text);
  }

  ::quillport::testing::TempDir tmp_;
  ::quillport::testing::ScopedEnv appdata_{"APPDATA", tmp_.path().string()};
};

}  // namespace quillport::config
