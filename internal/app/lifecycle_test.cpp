// Settings changes and restarts from the settings window and the console, all on one thread.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "internal/app/app.h"
#include "internal/net/testing/ports.h"
#include "internal/net/testing/ws_client.h"
#include "tests/support/seeded_folder.h"
#include "tests/support/support.h"

namespace quillport::app {
namespace {

TEST(AppLifecycleTest, AWindowPortChangeAndConsoleSavesRacingAllCompleteAndTheWindowWins) {
  testing::TempDir appdata;
  testing::ScopedEnv env("APPDATA", appdata.path().string());
  testing::SeedConfigFolder(appdata.path() / "Quillport",
                            {fmt::format(R"({{"tci_server_port":{},"wsjt_server_enabled":false}})",
                                         net::testing::FreePort())});
  auto app = App::New();
  app->Start();

  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    auto console = net::testing::WsClient::Connect(app->Server->ListeningPort(), "/control");
    ASSERT_TRUE(console.ok()) << console.error().Message();
    ASSERT_TRUE(console.value()->Read().ok());  // hello
    const std::uint16_t moved = net::testing::FreePort();
    Error window_err = Error::New("not run");
    // Either may go first: the window's restart closes the console, or the console is answered.
    std::thread window([&] { window_err = app->SaveServerPort(moved); });
    for (const bool enabled : {round % 2 == 0, round % 2 != 0}) {
      if (console.value()->Send(fmt::format(
              R"({{"type":"save_settings","service":"tci","settings":{{"enabled":{}}}}})",
              enabled))) {
        break;
      }
      auto reply = console.value()->Read();
      if (!reply.ok()) break;
      EXPECT_EQ(
          reply.value().data,
          fmt::format(R"({{"type":"settings_saved","service":"tci","settings":{{"enabled":{}}}}})",
                      enabled));
    }
    window.join();
    EXPECT_FALSE(window_err) << window_err.Message();
    EXPECT_EQ(app->Server->ListeningPort(), moved);
    EXPECT_EQ(app->Server->GetSettings().Port, moved);
  }
  app->Quit();
  EXPECT_EQ(app->Server->ListeningPort(), 0);
}

}  // namespace
}  // namespace quillport::app
