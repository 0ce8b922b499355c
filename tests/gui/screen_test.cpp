// The real window and tray icon on a virtual X display with a tray host: the icon docks and
// shows the session, the window renders, and the menu opens and quits from real mouse clicks.
// Screenshots go to QUILLPORT_SCREENSHOT_DIR.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/app/app.h"
#include "internal/net/testing/ports.h"
#include "internal/net/testing/ws_client.h"
#include "internal/tray/settings_window.h"
#include "internal/tray/tray.h"
#include "tests/gui/gui_thread.h"
#include "tests/gui/x_display.h"
#include "tests/support/seeded_folder.h"
#include "tests/support/support.h"

namespace quillport::tray {
namespace {

namespace fs = std::filesystem;
using quillport::testing::OnGui;
using quillport::testing::XDisplay;
using namespace std::chrono_literals;

constexpr char kOrigin[] = "https://console.test";
// Where XDisplay's tray host sits on its 800 by 600 screen.
const QRect kTrayArea(600, 0, 200, 32);

// Polls `condition` at the pace of a display: a look may take a screenshot.
bool onScreen(const std::function<bool()>& condition) {
  return quillport::testing::WaitUntil(condition, 20s, 50ms);
}

std::string shot(const std::string& name) {
  fs::create_directories(QUILLPORT_SCREENSHOT_DIR);
  return (fs::path(QUILLPORT_SCREENSHOT_DIR) / name).string();
}

// How many pixels of `area` are clearly green (on) or red (off).
struct Tint {
  int green = 0;
  int red = 0;
};
Tint tintOf(const QImage& screen, const QRect& area) {
  Tint t;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = screen.pixelColor(x, y);
      if (c.green() > c.red() + 60 && c.green() > c.blue() + 40) ++t.green;
      if (c.red() > c.green() + 80 && c.red() > c.blue() + 80) ++t.red;
    }
  }
  return t;
}

// Dark pixels: text drawn on the light window background.
int inkIn(const QImage& screen, const QRect& area) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) n += qGray(screen.pixel(x, y)) < 90;
  }
  return n;
}

SettingsWindow* settingsWindow() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->windowTitle() == "QZX Quillport") return dynamic_cast<SettingsWindow*>(w);
  }
  return nullptr;
}

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    display_ = XDisplay::Start(&why_not);
    if (!display_) GTEST_SKIP() << "no virtual display with a tray host: " << why_not;
  }

  // The configuration folder as a copy that ran before leaves it: `config_json`, the
  // certificate when `with_certificate`, and the certificate service at a closed port.
  void seed(const std::string& config_json, bool with_certificate) {
    quillport::testing::FolderSeed seed(config_json, {kOrigin});
    seed.console_url = kOrigin;
    seed.certificate = with_certificate;
    quillport::testing::SeedConfigFolder(appdata_.path() / "Quillport", seed);
  }

  quillport::testing::LogRecorder log_;
  quillport::testing::TempDir appdata_;
  quillport::testing::ScopedEnv appdata_env_{"APPDATA", appdata_.path().string()};
  quillport::testing::ScopedEnv xdg_env_{"XDG_CONFIG_HOME", (appdata_.path() / "xdg").string()};
  std::unique_ptr<XDisplay> display_;
};

TEST_F(ScreenTest, TrayIconWindowAndMenu) {
  const std::uint16_t port = net::testing::FreePort();
  seed(fmt::format(R"({{"tci_server_port":{},"wsjt_server_enabled":false}})", port), true);

  quillport::testing::ScopedEnv display_env("DISPLAY", display_->Name());
  quillport::testing::ScopedEnv platform_env("QT_QPA_PLATFORM", "xcb");
  int argc = 1;
  char arg0[] = "tray_screen_test";
  char* argv[] = {arg0, nullptr};
  QApplication gui(argc, argv);
  auto application = app::App::New();
  application->Start();

  std::atomic<bool> run_returned = false;
  bool quit_by_click = false;
  std::thread driver([&] {
    // Whatever happens, the event loop ends, so that the test reports instead of hanging.
    struct QuitOnExit {
      std::atomic<bool>& returned;
      ~QuitOnExit() {
        while (!returned)
          OnGui(
              [] {
                QCoreApplication::exit(0);
                return true;
              },
              1s);
      }
    } quit_on_exit{run_returned};

    // The icon docks in the tray host and the window is up.
    QRect icon;
    ASSERT_TRUE(onScreen([&] {
      icon = OnGui([] {
               auto* tray = QApplication::instance()->findChild<QSystemTrayIcon*>();
               QWidget* w = settingsWindow();
               return tray && w && w->isVisible() ? tray->geometry() : QRect();
             }).value_or(QRect());
      return kTrayArea.contains(icon);
    })) << "the tray icon never docked";
    QRect window;
    ASSERT_TRUE(onScreen([&] {
      const QImage screen = display_->Screenshot();
      window = OnGui([] { return settingsWindow()->frameGeometry(); }).value_or(QRect());
      return tintOf(screen, icon).red > 20 && inkIn(screen, window) > 200;
    })) << "the inactive icon or the window was not drawn";
    EXPECT_EQ(window.width(), 450);
    EXPECT_GE(window.height(), 200) << "as tall as the services' lines need";

    // A session with one client turns the icon green.
    net::testing::WsOptions options;
    options.origin = kOrigin;
    auto control = net::testing::WsClient::Connect(port, "/control", options);
    ASSERT_TRUE(control.ok()) << control.error().Message();
    ASSERT_FALSE(
        control.value()->Send(R"({"type":"activate","site_name":"Hilltop","grid":"FN31"})"));
    // A TCI client is admitted only once the session is active.
    ASSERT_TRUE(onScreen([&] {
      auto m = control.value()->Read();
      return !m.ok() || m.value().data.find("\"activated\"") != std::string::npos;
    }));
    auto client = net::testing::WsClient::Connect(port, "/");
    ASSERT_TRUE(client.ok()) << client.error().Message();
    ASSERT_TRUE(onScreen([&] {
      return OnGui([] { return settingsWindow()->StatusLabel()->text(); }).value_or("") ==
             "Hilltop (FN31) - 1 Client";
    }));
    EXPECT_TRUE(onScreen([&] {
      const Tint t = tintOf(display_->Screenshot(), icon);
      return t.green > 20 && t.red == 0;
    })) << "the icon did not turn to the active one";
    display_->Screenshot().copy(window).save(QString::fromStdString(shot("settings-window.png")));

    // A right click on the icon opens the menu; a left click on Quit ends the program.
    const QPoint centre = icon.center();
    ASSERT_TRUE(display_->Xdotool(
        {"mousemove", std::to_string(centre.x()), std::to_string(centre.y()), "click", "3"}));
    QRect menu;
    QPoint quit;
    ASSERT_TRUE(onScreen([&] {
      auto where = OnGui([] {
        auto* m = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (m == nullptr || m->actions().size() != 5 ||
            m->actions()[0]->text() != "Hilltop (FN31) - 1 Client") {
          return std::pair<QRect, QPoint>();
        }
        const QRect item = m->actionGeometry(m->actions()[4]);
        return std::pair(m->geometry(), m->mapToGlobal(item.center()));
      });
      if (!where) return false;
      std::tie(menu, quit) = *where;
      return menu.width() > 0;
    })) << "the menu did not open";
    ASSERT_TRUE(onScreen([&] { return inkIn(display_->Screenshot(), menu) > 100; }));
    // The menu with the tray icon above it, as the operator sees it.
    const QRect around = menu.united(icon).adjusted(-80, 0, 0, 12) & QRect(0, 0, 800, 600);
    display_->Screenshot().copy(around).save(QString::fromStdString(shot("tray-menu.png")));

    ASSERT_TRUE(display_->Xdotool(
        {"mousemove", std::to_string(quit.x()), std::to_string(quit.y()), "click", "1"}));
    quit_by_click = onScreen([&] { return run_returned.load(); });
  });

  tray::Run(*application, true);  // returns once Quit is chosen
  run_returned = true;
  driver.join();
  EXPECT_TRUE(quit_by_click) << "choosing Quit did not end the event loop\n"
                             << ::testing::PrintToString(log_.Lines());
  EXPECT_FALSE(net::testing::RawConn::Connect(port, false, 2s).ok()) << "Quit stops the services";
  application->Quit();
}

// The settings window of a program whose services cannot do their job, on the real display:
// its lines name each failure, and a screenshot shows it as the operator sees it.
class StatusScreenTest : public ScreenTest {
 protected:
  // Starts the program with `config_json`, the certificate when `with_certificate`, shows the
  // window until its lines hold every one of `lines`, and saves it as `name`.
  void shootStatus(const std::string& config_json, bool with_certificate, const QStringList& lines,
                   const std::string& name) {
    seed(config_json, with_certificate);

    quillport::testing::ScopedEnv display_env("DISPLAY", display_->Name());
    quillport::testing::ScopedEnv platform_env("QT_QPA_PLATFORM", "xcb");
    int argc = 1;
    char arg0[] = "tray_screen_test";
    char* argv[] = {arg0, nullptr};
    QApplication gui(argc, argv);
    auto application = app::App::New();
    application->Start();

    std::atomic<bool> run_returned = false;
    std::thread driver([&] {
      QRect window;
      QString shown;
      const bool complete = onScreen([&] {
        auto now = OnGui([] {
          SettingsWindow* w = settingsWindow();
          return w && w->isVisible() ? std::pair(w->frameGeometry(), w->StatusLines()->text())
                                     : std::pair(QRect(), QString());
        });
        if (!now) return false;
        std::tie(window, shown) = *now;
        for (const QString& line : lines) {
          if (!shown.contains(line)) return false;
        }
        return inkIn(display_->Screenshot(), window) > 200;
      });
      EXPECT_TRUE(complete) << shown.toStdString();
      if (complete) display_->Screenshot().copy(window).save(QString::fromStdString(shot(name)));
      while (!run_returned) {
        OnGui(
            [] {
              QCoreApplication::exit(0);
              return true;
            },
            1s);
      }
    });
    tray::Run(*application, true);
    run_returned = true;
    driver.join();
    application->Quit();
  }
};

TEST_F(StatusScreenTest, PortsHeldByOtherPrograms) {
  const std::uint16_t port = net::testing::FreePort();
  const std::uint16_t cat_port = net::testing::FreePort();
  net::testing::PortHolder server(port);
  net::testing::PortHolder kenwood(cat_port);
  shootStatus(
      fmt::format(R"({{"tci_server_port":{},"wsjt_server_enabled":false,)"
                  R"("kenwood_server_enabled":true,"kenwood_server_port":{}}})",
                  port, cat_port),
      true,
      {QString("Local server: not running: listen tcp :%1: Address already in use").arg(port),
       "Kenwood CAT bridge: failed: "},
      "status-ports-in-use.png");
}

TEST_F(StatusScreenTest, NoCertificate) {
  shootStatus(fmt::format(R"({{"tci_server_port":{},"wsjt_server_enabled":false}})",
                          net::testing::FreePort()),
              false, {"Local server: not running: no certificate", "Certificate: missing: "},
              "status-no-certificate.png");
}

}  // namespace
}  // namespace quillport::tray
