/*
 * Runs the login-start service against real files in a temporary folder, with environment
 * variables steering where the entry and config.json land. After a call the tests compare three
 * views of the setting: the entry on disk, what GetSettings reads back, and the saved or in-memory
 * configuration. The fixture's members build on one another, from folder to environment to
 * configuration to service. A separate table checks how desktopEntry escapes a path. Reading
 * /proc/self/exe ties the tests to Linux.
 */
#include "internal/service/general/general.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/service/general/desktop_entry.h"
#include "tests/support/support.h"

namespace quillport::general {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

class GeneralTest : public ::testing::Test {
 protected:
  fs::path entry() const { return tmp_.path() / "xdg" / "autostart" / "Quillport.desktop"; }
  fs::path configFolder() const { return tmp_.path() / "appdata" / "Quillport"; }
  std::string savedConfig() const { return ReadFile(configFolder() / "config.json"); }

  testing::TempDir tmp_;
  // Members are initialized in declaration order: both variables need tmp_ above them, and must be
  // set before cfg_ so that config::Load() runs in the redirected environment.
  testing::ScopedEnv appdata_{"APPDATA", (tmp_.path() / "appdata").string()};
  testing::ScopedEnv xdg_{"XDG_CONFIG_HOME", (tmp_.path() / "xdg").string()};
  std::shared_ptr<config::Config> cfg_ = config::Load();
  Service service_{cfg_};
};

TEST_F(GeneralTest, OnWritesEntryWithQuotedPathOffRemovesIt) {
  // An Error converts to true when it carries a failure, so ASSERT_FALSE here means the save
  // succeeded.
  ASSERT_FALSE(service_.SaveSettings({true}));
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const std::string text = ReadFile(entry());
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos) << text;
  // A literal match, which holds as long as the test binary's own path has no character that the
  // Exec quoting changes.
  EXPECT_NE(text.find("\nExec=\"" + exe + "\"\n"), std::string::npos) << text;
  EXPECT_TRUE(service_.GetSettings().AutoStart);
  EXPECT_NE(savedConfig().find("\"auto_start\": true"), std::string::npos);

  ASSERT_FALSE(service_.SaveSettings({false}));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(service_.GetSettings().AutoStart);
  EXPECT_NE(savedConfig().find("\"auto_start\": false"), std::string::npos);

  EXPECT_FALSE(service_.SaveSettings({false})) << "off again is no error";
  EXPECT_FALSE(service_.GetSettings().AutoStart);
}

TEST_F(GeneralTest, PresenceIsTheSettingNotContentOrConfig) {
  // Any content at all reads as on; switching on writes our own entry over it.
  fs::create_directories(entry().parent_path());
  for (const char* content : {"", "[Desktop Entry]\nExec=/moved/elsewhere/quillport\n"}) {
    WriteFile(entry(), content);
    // osEnabled asks for a regular file at the path and does not open it.
    EXPECT_TRUE(service_.GetSettings().AutoStart) << content;
  }
  ASSERT_FALSE(service_.SaveSettings({true}));
  EXPECT_EQ(ReadFile(entry()).find("/moved/elsewhere"), std::string::npos);

  // Something that is not a file there reads as off.
  fs::remove(entry());
  fs::create_directory(entry());
  EXPECT_FALSE(service_.GetSettings().AutoStart);
  // The directory goes away again so that the next check really starts without an entry.
  fs::remove(entry());

  // A hand-edited "auto_start" without an entry decides nothing.
  fs::create_directories(configFolder());
  WriteFile(configFolder() / "config.json", R"({"auto_start": true})");
  // cfg_ was loaded before the file was edited, so a fresh load is needed to pick the edit up.
  Service reloaded(config::Load());
  EXPECT_FALSE(reloaded.GetSettings().AutoStart);
}

TEST_F(GeneralTest, ConfigSaveFailureIsReturnedAfterTheEntryChanged) {
  // A file where the configuration folder should be.
  fs::create_directories(configFolder().parent_path());
  // A regular file at this path leaves no folder to hold config.json, so Save() fails, while the
  // entry below xdg can still be written.
  WriteFile(configFolder(), "");
  const Error err = service_.SaveSettings({true});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(configFolder().string()), std::string::npos) << err.Message();
  EXPECT_TRUE(service_.GetSettings().AutoStart);
  // SetAutoStart runs before Save and is not rolled back, so memory keeps the new choice.
  EXPECT_TRUE(cfg_->GetAutoStart());
}

TEST_F(GeneralTest, EntryFailuresAreSilent) {
  // The autostart folder cannot be made: the choice is still saved, and reads as off.
  fs::create_directories(entry().parent_path().parent_path());
  WriteFile(entry().parent_path(), "");
  EXPECT_FALSE(service_.SaveSettings({true}));
  EXPECT_FALSE(service_.GetSettings().AutoStart);
  EXPECT_NE(savedConfig().find("\"auto_start\": true"), std::string::npos);
  // Removing a path below a regular file goes through the error_code overloads, so it neither
  // throws nor reports.
  EXPECT_FALSE(service_.SaveSettings({false}));
}

TEST_F(GeneralTest, ConfigHomeFallsBackToHome) {
  const fs::path home_entry = tmp_.path() / "home" / ".config" / "autostart" / "Quillport.desktop";
  testing::ScopedEnv home("HOME", (tmp_.path() / "home").string());
  // entryPath accepts XDG_CONFIG_HOME only with a leading slash; relative/xdg starts with "r", so
  // HOME decides instead.
  for (const std::optional<std::string>& xdg :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{"relative/xdg"}}) {
    testing::ScopedEnv unset_xdg("XDG_CONFIG_HOME", xdg);
    ASSERT_FALSE(service_.SaveSettings({true}));
    EXPECT_TRUE(fs::is_regular_file(home_entry)) << xdg.value_or("(unset)");
    EXPECT_TRUE(service_.GetSettings().AutoStart);
    ASSERT_FALSE(service_.SaveSettings({false}));
    EXPECT_FALSE(fs::exists(home_entry));
  }
  // The fixture's own xdg folder stays untouched, which shows that the overriding value was in
  // force each time.
  EXPECT_FALSE(fs::exists(entry()));
}

TEST(DesktopEntryTest, ExecQuotesThePath) {
  // The expected lines are raw strings, so their backslashes count as written: the single
  // backslash in /a\b becomes four, a dollar sign gains two in front, and a percent sign is
  // doubled.
  const struct {
    std::string path;
    std::string exec;  // the Exec line as written in the file
  } cases[] = {
      {"/usr/bin/quillport", R"(Exec="/usr/bin/quillport")"},
      {"/opt/My Apps/quillport", R"(Exec="/opt/My Apps/quillport")"},
      {"/a/$HOME/`x`/\"q\"", R"(Exec="/a/\\$HOME/\\`x\\`/\\"q\\"")"},
      {"/a\\b/100%", R"(Exec="/a\\\\b/100%%")"},
  };
  for (const auto& c : cases) {
    const auto entry = desktopEntry(c.path);
    ASSERT_TRUE(entry) << c.path;
    // The newlines on both sides make the match cover the whole line, not just a part of it.
    EXPECT_NE(entry->find("\n" + c.exec + "\n"), std::string::npos) << *entry;
  }
  // Newline and tab both lie below 0x20, so quotedExec gives up and no entry is produced.
  EXPECT_FALSE(desktopEntry("/tmp/new\nline"));
  EXPECT_FALSE(desktopEntry("/tmp/tab\there"));
}

}  // namespace
}  // namespace quillport::general
