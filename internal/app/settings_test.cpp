// The application object as the control channel's broker for the server's settings.

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/app/app.h"
#include "internal/base/json.h"
#include "internal/net/testing/ports.h"
#include "tests/support/support.h"

namespace quillport::app {
namespace {

class AppSettingsTest : public ::testing::Test {
 protected:
  std::string settingsText(const std::string& service) {
    auto value = app_->SettingsFor(service);
    if (!value.ok()) return "error: " + value.error().Message();
    return json::Encode(value.value()).value();
  }
  std::filesystem::path configFile() const { return appdata_.path() / "Quillport" / "config.json"; }
  std::string configText() const {
    return std::filesystem::exists(configFile()) ? testing::ReadFile(configFile()) : "";
  }

  testing::TempDir appdata_;
  testing::ScopedEnv env_{"APPDATA", appdata_.path().string()};
  std::unique_ptr<App> app_ = App::New();
};

TEST_F(AppSettingsTest, TCIShowsAndTakesOnlyTheFlag) {
  EXPECT_EQ(settingsText("tci"), R"({"enabled":true})");

  EXPECT_FALSE(app_->SaveSettingsFor("tci", "{}"));
  EXPECT_EQ(settingsText("tci"), R"({"enabled":false})");
  EXPECT_FALSE(app_->Server->Hub->IsTCIEnabled());

  EXPECT_FALSE(app_->SaveSettingsFor("tci", R"({"ENABLED":true,"port":1,"other":"x"})"));
  EXPECT_EQ(settingsText("tci"), R"({"enabled":true})");
  auto saved = config::Load();
  EXPECT_TRUE(saved->GetTCIServerEnabled());
  EXPECT_EQ(saved->GetTCIServerPort(), 40001);

  // null decodes to the all-zero record.
  EXPECT_FALSE(app_->SaveSettingsFor("tci", "null"));
  EXPECT_EQ(settingsText("tci"), R"({"enabled":false})");
}

TEST_F(AppSettingsTest, UndecodableTextChangesNothing) {
  ASSERT_FALSE(app_->SaveSettingsFor("tci", R"({"enabled":true})"));
  const std::string before = configText();
  for (const char* raw : {"", "not json", R"({"enabled":"yes"})", "[true]", "7"}) {
    EXPECT_TRUE(app_->SaveSettingsFor("tci", raw)) << raw;
    EXPECT_EQ(settingsText("tci"), R"({"enabled":true})") << raw;
    EXPECT_EQ(configText(), before) << raw;
  }
}

TEST_F(AppSettingsTest, UnknownNamesAreRefusedByName) {
  for (const std::string name : {"TCI", "general", "", "tci "}) {
    const std::string want = "unknown service \"" + name + "\"";
    EXPECT_EQ(settingsText(name), "error: " + want);
    Error err = app_->SaveSettingsFor(name, R"({"enabled":false})");
    EXPECT_EQ(err ? err.Message() : "", want);
  }
  EXPECT_EQ(configText(), "");
}

TEST_F(AppSettingsTest, KenwoodSettingsReachTheBridge) {
  EXPECT_EQ(settingsText("kenwood"), R"({"enabled":false,"port":2001})");
  // null decodes to the all-zero record, whose port the bridge refuses.
  Error err = app_->SaveSettingsFor("kenwood", "null");
  EXPECT_EQ(err ? err.Message() : "", "Kenwood CAT Server Port must be between 1 and 65535");
  EXPECT_EQ(configText(), "");

  const std::uint16_t port = net::testing::FreePort();
  const std::string on = R"({"enabled":true,"port":)" + std::to_string(port) + "}";
  ASSERT_FALSE(app_->SaveSettingsFor("kenwood", on));
  EXPECT_EQ(settingsText("kenwood"), on);
  ASSERT_TRUE(app_->Kenwood->Addr().has_value());
  EXPECT_EQ(app_->Kenwood->Addr()->port(), port);

  // A key left out saves as false: the bridge stops.
  ASSERT_FALSE(app_->SaveSettingsFor("kenwood", R"({"port":)" + std::to_string(port) + "}"));
  EXPECT_FALSE(app_->Kenwood->Addr().has_value());
}

TEST(AppSettingsPortTest, HandEditedPortIsRefusedWithTheServerError) {
  testing::TempDir appdata;
  testing::ScopedEnv env("APPDATA", appdata.path().string());
  std::filesystem::create_directories(appdata.path() / "Quillport");
  testing::WriteFile(appdata.path() / "Quillport" / "config.json", R"({"tci_server_port":70000})");
  auto app = App::New();
  Error err = app->SaveSettingsFor("tci", R"({"enabled":false})");
  EXPECT_TRUE(err.Is(server::ErrInvalidPort));
  EXPECT_EQ(err.Message(), "Server Port must be between 1 and 65535");
}

TEST_F(AppSettingsTest, WSJTRecordsReadFromTheConfiguration) {
  EXPECT_EQ(settingsText("wsjt"),
            R"({"enabled":true,"port":2237,"auto_grid":true,"log_contacts":false})");
  EXPECT_EQ(settingsText("wsjtclient"), R"({"enabled":false,"host":"127.0.0.1","port":2237})");
}

TEST_F(AppSettingsTest, FeedAndListenerAreNeverSwitchedOnTogether) {
  // Switching the feed on switches the listener off and saves it first.
  ASSERT_FALSE(
      app_->SaveSettingsFor("wsjtclient", R"({"enabled":true,"host":"127.0.0.1","port":2238})"));
  EXPECT_EQ(settingsText("wsjt"),
            R"({"enabled":false,"port":2237,"auto_grid":true,"log_contacts":false})");
  EXPECT_EQ(settingsText("wsjtclient"), R"({"enabled":true,"host":"127.0.0.1","port":2238})");
  EXPECT_NE(configText().find(R"("wsjt_server_enabled": false)"), std::string::npos);

  // Saving the listener switched off never touches the feed.
  ASSERT_FALSE(app_->SaveSettingsFor("wsjt", R"({"enabled":false,"port":2239})"));
  EXPECT_EQ(settingsText("wsjtclient"), R"({"enabled":true,"host":"127.0.0.1","port":2238})");

  // Text that does not decode runs no exclusion.
  EXPECT_TRUE(app_->SaveSettingsFor("wsjt", R"({"enabled":true,"port":"x"})"));
  EXPECT_EQ(settingsText("wsjtclient"), R"({"enabled":true,"host":"127.0.0.1","port":2238})");

  // The feed is switched off even though the listener's own save then fails (absent port is 0).
  Error err = app_->SaveSettingsFor("wsjt", R"({"enabled":true})");
  EXPECT_TRUE(err.Is(wsjtserver::ErrInvalidPort));
  EXPECT_EQ(err.Message(), "WSJT UDP Server Port must be between 1 and 65535");
  EXPECT_EQ(settingsText("wsjtclient"), R"({"enabled":false,"host":"127.0.0.1","port":2238})");
  EXPECT_EQ(settingsText("wsjt"),
            R"({"enabled":false,"port":2239,"auto_grid":false,"log_contacts":false})");

  // null is the all-zero record: a port error, nothing else.
  EXPECT_TRUE(app_->SaveSettingsFor("wsjtclient", "null").Is(wsjtclient::ErrInvalidPort));
}

TEST(AppSettingsSaveFailureTest, FailedExclusionIsLoggedAndTheSaveStillRuns) {
  testing::TempDir tmp;
  testing::WriteFile(tmp.path() / "blocker", "x");  // no folder can be made under a file
  testing::ScopedEnv env("APPDATA", (tmp.path() / "blocker").string());
  auto app = App::New();
  testing::LogRecorder log;
  Error err =
      app->SaveSettingsFor("wsjtclient", R"({"enabled":true,"host":"127.0.0.1","port":2238})");
  ASSERT_TRUE(err);
  ASSERT_FALSE(log.Messages().empty());
  EXPECT_EQ(log.Messages()[0].rfind("failed to disable WSJT server for mutual exclusion: ", 0), 0u)
      << log.Messages()[0];
  // Both changes stay in memory, as after any failed save.
  EXPECT_FALSE(app->WSJTServer->GetSettings().Enabled);
  EXPECT_TRUE(app->WSJTClient->GetSettings().Enabled);
}

// A kill during a save leaves a temporary file; the next start removes it and nothing else.
TEST_F(AppSettingsTest, StartRemovesOnlyTheTemporaryFilesACrashLeft) {
  const auto folder = appdata_.path() / "Quillport";
  std::filesystem::create_directories(folder);
  testing::WriteFile(folder / ".tmp-18446744073709551615", "{");
  testing::WriteFile(folder / ".tmp-notes", "kept");

  App::New();

  EXPECT_FALSE(std::filesystem::exists(folder / ".tmp-18446744073709551615"));
  EXPECT_EQ(testing::ReadFile(folder / ".tmp-notes"), "kept");
}

}  // namespace
}  // namespace quillport::app
