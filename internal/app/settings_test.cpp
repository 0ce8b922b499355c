// The application object as the control channel's broker for the server's settings.

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/app/app.h"
#include "internal/base/json.h"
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

}  // namespace
}  // namespace quillport::app
