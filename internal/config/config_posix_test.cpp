#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/config/config.h"
#include "internal/config/testing/config_test_fixture.h"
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

TEST_F(ConfigTest, SavedFolderAndFileTakeTheUsualModes) {
  ASSERT_FALSE(Load()->Save());
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~currentUmask());
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~currentUmask());
}

TEST_F(ConfigTest, SaveIntoAFileInsteadOfAFolderSaysWhy) {
  WriteFile(tmp_.path() / "blocker", "x");
  testing::ScopedEnv appdata("APPDATA", (tmp_.path() / "blocker").string());
  Error err = Load()->Save();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Not a directory"), std::string::npos) << err.Message();
}

TEST_F(ConfigTest, WithoutAppDataFallsBackToXdgConfigHome) {
  for (const std::optional<std::string>& unset :
       {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    testing::ScopedEnv no_appdata("APPDATA", unset);
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", tmp_.path().string());
    EXPECT_EQ(Dir(), (tmp_.path() / "Quillport").string());
    testing::ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    testing::ScopedEnv home("HOME", "/home/op");
    EXPECT_EQ(Dir(), "/home/op/.config/Quillport");
  }
}

TEST_F(ConfigTest, SaveKeepsTheModeOfAnExistingFile) {
  writeConfig("{}");
  fs::permissions(file(), fs::perms(0600));
  auto cfg = Load();
  ASSERT_FALSE(cfg->Save());
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(ReadFile(file()), kDefaultFile);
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

}  // namespace
}  // namespace quillport::config
