#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/support/support.h"

namespace quillport::config {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

const char kDefaultFile[] =
    "{\n"
    "  \"tci_server_enabled\": true,\n"
    "  \"tci_server_port\": 40001,\n"
    "  \"auto_start\": false,\n"
    "  \"wsjt_server_enabled\": true,\n"
    "  \"wsjt_server_auto_grid\": true,\n"
    "  \"wsjt_server_port\": 2237,\n"
    "  \"wsjt_server_log_contacts\": false,\n"
    "  \"wsjt_client_enabled\": false,\n"
    "  \"wsjt_client_host\": \"127.0.0.1\",\n"
    "  \"wsjt_client_port\": 2237,\n"
    "  \"kenwood_server_enabled\": false,\n"
    "  \"kenwood_server_port\": 2001\n"
    "}";

class ConfigTest : public ::testing::Test {
 protected:
  fs::path folder() const { return tmp_.path() / "Quillport"; }
  fs::path file() const { return folder() / "config.json"; }
  void writeConfig(const std::string& text) {
    fs::create_directories(folder());
    WriteFile(file(), text);
  }

  testing::TempDir tmp_;
  testing::ScopedEnv appdata_{"APPDATA", tmp_.path().string()};
};

TEST_F(ConfigTest, DirIsAppDataJoinedWithQuillport) {
  EXPECT_EQ(Dir(), folder().string());
  EXPECT_FALSE(fs::exists(folder()));  // Dir never creates it
}

TEST_F(ConfigTest, WithoutAppDataFallsBackToXdgConfigHome) {
  for (const std::optional<std::string>& unset : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    testing::ScopedEnv no_appdata("APPDATA", unset);
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", tmp_.path().string());
    EXPECT_EQ(Dir(), (tmp_.path() / "Quillport").string());
    testing::ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    testing::ScopedEnv home("HOME", "/home/op");
    EXPECT_EQ(Dir(), "/home/op/.config/Quillport");
  }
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
      {"wrong type keeps only that default", R"({"tci_server_port": "x", "kenwood_server_port": 3000})",
       40001, 3000, false, "127.0.0.1"},
      {"negative port kept", R"({"tci_server_port": -5})", -5, 2001, false, "127.0.0.1"},
      {"port above range kept", R"({"KENWOOD_SERVER_PORT": 70000})", 40001, 70000, false, "127.0.0.1"},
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
    EXPECT_EQ(ReadFile(file()), c.file) << c.name;    // Load never writes
  }
}

TEST_F(ConfigTest, UnreadableFileGivesDefaults) {
  fs::create_directories(file());  // a folder where the file should be
  auto cfg = Load();
  EXPECT_EQ(cfg->GetTCIServerPort(), 40001);
}

TEST_F(ConfigTest, SavingDefaultsWritesTheFourteenLineFile) {
  auto cfg = Load();
  ASSERT_FALSE(cfg->Save());
  EXPECT_EQ(ReadFile(file()), kDefaultFile);
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~currentUmask());
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~currentUmask());
  // Nothing but config.json is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST_F(ConfigTest, SaveThenLoadRoundTripsAndEscapesHost) {
  auto cfg = Load();
  cfg->SetWSJTClientHost("<a&b>");
  cfg->SetKenwoodServerEnabled(true);
  cfg->SetKenwoodServerPort(4532);
  ASSERT_FALSE(cfg->Save());
  EXPECT_NE(ReadFile(file()).find(R"("wsjt_client_host": "\u003ca\u0026b\u003e",)"), std::string::npos);
  auto again = Load();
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

TEST_F(ConfigTest, SaveKeepsTheModeOfAnExistingFile) {
  writeConfig("{}");
  fs::permissions(file(), fs::perms(0600));
  auto cfg = Load();
  ASSERT_FALSE(cfg->Save());
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(ReadFile(file()), kDefaultFile);
}

TEST_F(ConfigTest, SaveIntoUncreatableFolderFailsAndKeepsValues) {
  WriteFile(tmp_.path() / "blocker", "x");
  testing::ScopedEnv appdata("APPDATA", (tmp_.path() / "blocker").string());
  auto cfg = Load();
  cfg->SetTCIServerPort(5000);
  Error err = cfg->Save();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Not a directory"), std::string::npos) << err.Message();
  EXPECT_EQ(cfg->GetTCIServerPort(), 5000);
}

TEST_F(ConfigTest, WriteCutShortLeavesOldContent) {
  const std::string old = R"({"tci_server_port": 41000})";
  writeConfig(old);
  auto cfg = Load();
  cfg->SetTCIServerPort(42000);
  // A file size limit makes the write fail part-way, as a full disk would.
  auto* previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  ::getrlimit(RLIMIT_FSIZE, &previous);
  rlimit small = previous;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = cfg->Save();
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previous_handler);

  ASSERT_TRUE(err);
  EXPECT_EQ(ReadFile(file()), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
  EXPECT_EQ(cfg->GetTCIServerPort(), 42000);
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
