#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/config/testing/config_test_fixture.h"
#include "tests/support/support.h"

namespace quillport::config {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

TEST_F(ConfigTest, DirIsAppDataJoinedWithQuillport) {
  EXPECT_EQ(Dir(), folder().string());
  EXPECT_FALSE(fs::exists(folder()));  // Dir never creates it
}

TEST_F(ConfigTest, NoFileGivesDefaultsAndCreatesNothing) {
  auto cfg = Load();
  EXPECT_TRUE(cfg->GetTCIServerEnabled());
  EXPECT_EQ(cfg->GetTCIServerPort(), 40001);
  EXPECT_FALSE(cfg->GetAutoStart());
  EXPECT_TRUE(cfg->GetWSJTServerEnabled());
  EXPECT_TRUE(cfg->GetWSJTServerAutoGrid());
  EXPECT_EQ(cfg->GetWSJTServerPort(), 2237);
  EXPECT_FALSE(cfg->GetWSJTServerLogContacts());
  EXPECT_FALSE(cfg->GetWSJTServerAllowLAN());
  EXPECT_FALSE(cfg->GetWSJTClientEnabled());
  EXPECT_EQ(cfg->GetWSJTClientHost(), "127.0.0.1");
  EXPECT_EQ(cfg->GetWSJTClientPort(), 2237);
  EXPECT_FALSE(cfg->GetKenwoodServerEnabled());
  EXPECT_EQ(cfg->GetKenwoodServerPort(), 2001);
  EXPECT_EQ(cfg->Path(), file().string());
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(ConfigTest, FileContentsOverDefaults) {
  const struct {
    const char* name;
    std::string file;
    std::int64_t tci_port, kenwood_port;
    bool kenwood_enabled;
    std::string host;
  } cases[] = {
      {"one key", R"({"kenwood_server_enabled": true})", 40001, 2001, true, "127.0.0.1"},
      {"zero port and empty host repaired", R"({"tci_server_port": 0, "wsjt_client_host": ""})",
       40001, 2001, false, "127.0.0.1"},
      {"wrong type keeps only that default",
       R"({"tci_server_port": "x", "kenwood_server_port": 3000})", 40001, 3000, false, "127.0.0.1"},
      {"negative port kept", R"({"tci_server_port": -5})", -5, 2001, false, "127.0.0.1"},
      {"port above range kept", R"({"KENWOOD_SERVER_PORT": 70000})", 40001, 70000, false,
       "127.0.0.1"},
      {"not JSON", "tci_server_port=1", 40001, 2001, false, "127.0.0.1"},
      {"not an object", R"([{"tci_server_port": 1}])", 40001, 2001, false, "127.0.0.1"},
      {"null value", R"({"wsjt_client_host": null, "kenwood_server_port": 5})", 40001, 5, false,
       "127.0.0.1"},
      {"host set", R"({"wsjt_client_host": "radio.local"})", 40001, 2001, false, "radio.local"},
  };
  for (const auto& c : cases) {
    writeConfig(c.file);
    testing::LogRecorder log;
    auto cfg = Load();
    EXPECT_EQ(cfg->GetTCIServerPort(), c.tci_port) << c.name;
    EXPECT_EQ(cfg->GetKenwoodServerPort(), c.kenwood_port) << c.name;
    EXPECT_EQ(cfg->GetKenwoodServerEnabled(), c.kenwood_enabled) << c.name;
    EXPECT_EQ(cfg->GetWSJTClientHost(), c.host) << c.name;
    EXPECT_TRUE(log.Messages().empty()) << c.name;  // decoding errors are dropped silently
    EXPECT_EQ(ReadFile(file()), c.file) << c.name;  // Load never writes
  }
}

TEST_F(ConfigTest, UnreadableFileGivesDefaults) {
  fs::create_directories(file());  // a folder where the file should be
  auto cfg = Load();
  EXPECT_EQ(cfg->GetTCIServerPort(), 40001);
}

TEST_F(ConfigTest, SavingDefaultsWritesTheFifteenLineFile) {
  auto cfg = Load();
  ASSERT_FALSE(cfg->Save());
  EXPECT_EQ(ReadFile(file()), kDefaultFile);
  // Nothing but config.json is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST_F(ConfigTest, SaveThenLoadRoundTripsAndEscapesHost) {
  auto cfg = Load();
  cfg->SetWSJTClientHost("<a&b>");
  cfg->SetKenwoodServerEnabled(true);
  cfg->SetKenwoodServerPort(4532);
  cfg->SetWSJTServerAllowLAN(true);
  ASSERT_FALSE(cfg->Save());
  EXPECT_NE(ReadFile(file()).find(R"("wsjt_client_host": "\u003ca\u0026b\u003e",)"),
            std::string::npos);
  auto again = Load();
  EXPECT_TRUE(again->GetWSJTServerAllowLAN());
  EXPECT_EQ(again->GetWSJTClientHost(), "<a&b>");
  EXPECT_TRUE(again->GetKenwoodServerEnabled());
  EXPECT_EQ(again->GetKenwoodServerPort(), 4532);
}

// A user name outside ASCII is kept byte for byte in the folder, the path and the file written.
TEST_F(ConfigTest, NonASCIIAppDataRoundTrips) {
  const fs::path appdata = tmp_.path() / "J\u00fcrgen M\u00fcller \u5c71\u7530";
  testing::ScopedEnv env("APPDATA", appdata.string());
  const fs::path expected = appdata / "Quillport" / "config.json";
  EXPECT_EQ(Dir(), (appdata / "Quillport").string());
  auto cfg = Load();
  EXPECT_EQ(cfg->Path(), expected.string());
  cfg->SetKenwoodServerPort(4532);
  ASSERT_FALSE(cfg->Save());
  ASSERT_TRUE(fs::exists(expected));
  EXPECT_EQ(Load()->GetKenwoodServerPort(), 4532);
}

TEST_F(ConfigTest, SaveIntoUncreatableFolderFailsAndKeepsValues) {
  WriteFile(tmp_.path() / "blocker", "x");
  testing::ScopedEnv appdata("APPDATA", (tmp_.path() / "blocker").string());
  auto cfg = Load();
  cfg->SetTCIServerPort(5000);
  Error err = cfg->Save();
  ASSERT_TRUE(err);
  EXPECT_EQ(cfg->GetTCIServerPort(), 5000);
}

TEST_F(ConfigTest, EndpointsDefaultAndOverride) {
  auto defaults = Load()->GetEndpoints();
  EXPECT_FALSE(defaults.ServiceURL.empty());
  EXPECT_FALSE(defaults.AllowedOrigins.empty());

  fs::create_directories(folder());
  WriteFile(folder() / "endpoints.json",
            R"({"service_url":"https://127.0.0.1:9","allowed_origins":["http://127.0.0.1:8"]})");
  auto overridden = Load()->GetEndpoints();
  EXPECT_EQ(overridden.ServiceURL, "https://127.0.0.1:9");
  EXPECT_EQ(overridden.ConsoleURL, defaults.ConsoleURL);
  EXPECT_EQ(overridden.AllowedOrigins, std::vector<std::string>{"http://127.0.0.1:8"});

  WriteFile(folder() / "endpoints.json", R"({"service_url": 5})");
  testing::LogRecorder log;
  auto malformed = Load()->GetEndpoints();
  EXPECT_EQ(malformed.ServiceURL, defaults.ServiceURL);
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_EQ(log.Messages()[0].rfind("Ignoring endpoints.json: ", 0), 0u);
}

TEST_F(ConfigTest, ConcurrentSettersAndSavesNeverWriteAHalfFile) {
  auto cfg = Load();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::int64_t i = 1; !stop; ++i) cfg->SetTCIServerPort(i % 60000 + 1);
  });
  for (int i = 0; i < 50; ++i) {
    ASSERT_FALSE(cfg->Save());
    auto again = Load();  // every saved file is complete and parses
    EXPECT_GE(again->GetTCIServerPort(), 1);
    EXPECT_EQ(again->GetKenwoodServerPort(), 2001);
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace quillport::config
