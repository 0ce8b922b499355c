// tray::Run with the real application object and its running local server, drawn off screen.

#include "internal/tray/tray.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "internal/app/app.h"
#include "internal/net/testing/ports.h"
#include "internal/net/testing/ws_client.h"
#include "internal/service/wsjt/proto/testing/udp_peer.h"
#include "internal/tray/settings_window.h"
#include "tests/support/seeded_folder.h"
#include "tests/support/support.h"

namespace quillport::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillport::testing::ReadFile;
using quillport::testing::WriteFile;

// The seeded folder and the console connection in StatusOfARealSession share this value, so the
// origin that client sends is one the folder names.
constexpr char kOrigin[] = "https://console.test";

// Qt allows one application object per process at a time and keeps references to argc and argv, so
// all of them are static and shared by the tests. It is never deleted.
QApplication& guiApp() {
  static int argc = 1;
  static char arg0[] = "tray_run_test";
  static char* argv[] = {arg0, nullptr};
  static auto* app = new QApplication(argc, argv);
  return *app;
}

// tray::Run builds the window itself and does not hand it out, so it is looked up by title on each
// call. Hidden windows are found too; null when there is none or the titled widget has another
// type.
SettingsWindow* settingsWindow() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->windowTitle() == "QZX Quillport") return dynamic_cast<SettingsWindow*>(w);
  }
  return nullptr;
}

// The tray menu: with no tray here, found among the top-level widgets.
QMenu* trayMenu() {
  QMenu* found = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* m = qobject_cast<QMenu*>(w); m && m->title() == "Quillport") found = m;
  }
  return found;
}

// The text must match exactly, dots included, as in "Settings...". Null when the menu or the item
// is absent.
QAction* menuItem(const QString& text) {
  QMenu* menu = trayMenu();
  if (menu == nullptr) return nullptr;
  for (QAction* a : menu->actions()) {
    if (a->text() == text) return a;
  }
  return nullptr;
}

// Lets queued status reports reach the widgets until `condition` holds.
bool processUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = 10s) {
  // A scenario runs inside a timer callback on the GUI thread, so the outer event loop delivers
  // nothing until it returns; this pumps events by hand. The condition is tested before each pass,
  // so one that already holds returns without processing anything.
  return quillport::testing::WaitUntil(
      [&] {
        if (condition()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return false;
      },
      bound, 0ms);
}

// An opened connection is enough. It is a temporary, dropped before the function returns.
bool answers(std::uint16_t port) { return net::testing::RawConn::Connect(port, false, 2s).ok(); }

// The constructor seeds the folder and SetUp starts the program. Keeping these apart lets a
// derived fixture override SetUp and alter the folder or occupy ports before the start.
class TrayRunTest : public ::testing::Test {
 protected:
  TrayRunTest() {
    // Doubled braces are fmt's escape for one: port 40123 gives
    // {"tci_server_port":40123,"wsjt_server_enabled":false}. The spelling without spaces matters
    // to SaveFlowsWithTheRunningServer, which uses it to recognise an unwritten file.
    quillport::testing::FolderSeed seed(
        fmt::format(R"({{"tci_server_port":{},"wsjt_server_enabled":false}})", port_), {kOrigin});
    seed.console_url = kOrigin;
    quillport::testing::SeedConfigFolder(folder(), seed);
    guiApp();
  }
  void SetUp() override { startApp(); }
  ~TrayRunTest() override {
    // Runs before the members are destroyed, so the folder, the environment and the log recorder
    // still exist while the services stop. It may follow a Quit from the menu, and app_ is null
    // when a test never started the program.
    if (app_) app_->Quit();
  }
  void startApp() {
    app_ = app::App::New();
    app_->Start();
  }

  fs::path folder() const { return appdata_.path() / "Quillport"; }
  // rfind with position 0 matches at the start of the message alone, and each match adds 1. One
  // start gives 1; a restart on another port makes it 2.
  int listened() const {
    int n = 0;
    for (const auto& m : log_.Messages()) n += m.rfind("Quillport listening on ", 0) == 0;
    return n;
  }

  // Runs the tray; `scenario` runs once its event loop does. Then the test ends the loop, or,
  // with `menu_quits`, the scenario's Quit from the menu must have: false when it did not.
  bool run(bool show, const std::function<void()>& scenario, bool menu_quits = false) {
    // Set by the watchdog alone, which is started just for menu_quits; without that flag run()
    // returns true.
    bool forced = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
      forced = true;
      QCoreApplication::exit(0);
    });
    // A zero timer fires once the loop inside tray::Run turns, when the window and the menu exist.
    // A failed ASSERT in the scenario leaves that lambda alone, so the code after the call still
    // ends the loop.
    QTimer::singleShot(0, [&] {
      scenario();
      if (menu_quits) {
        // No exit is requested here, so a loop that ends within 5 s was ended by the menu.
        // Otherwise the watchdog ends it and the test fails instead of hanging.
        watchdog.start(5000);
      } else {
        QCoreApplication::exit(0);
      }
    });
    tray::Run(*app_, show);
    return !forced;
  }

  // Declaration order matters: the temporary folder comes before the variables that hold its path,
  // and app_ is last so that it is destroyed first.
  quillport::testing::LogRecorder log_;
  quillport::testing::TempDir appdata_;
  quillport::testing::ScopedEnv appdata_env_{"APPDATA", appdata_.path().string()};
  quillport::testing::ScopedEnv xdg_env_{"XDG_CONFIG_HOME", (appdata_.path() / "xdg").string()};
  const std::uint16_t port_ = net::testing::FreePort();
  std::unique_ptr<app::App> app_;
};

TEST_F(TrayRunTest, ShowOptionSettingsCloseAndQuit) {
  ASSERT_TRUE(answers(port_));
  // Both rounds use the same app_, so the order counts: the round with the window shown quits from
  // the menu, and the next one runs a tray over stopped services.
  for (const bool show : {true, false}) {
    // An ASSERT that fails in the scenario merely returns from it; this flag proves that it
    // reached its end.
    bool checked = false;
    const auto scenario = [&] {
      SettingsWindow* window = settingsWindow();
      ASSERT_NE(window, nullptr);
      EXPECT_EQ(window->isVisible(), show);
      // Image equality also compares the pixel format, so both sides are converted to the same one
      // first.
      EXPECT_EQ(QApplication::windowIcon().pixmap(80, 80).toImage().convertToFormat(
                    QImage::Format_ARGB32_Premultiplied),
                QImage(":/antenna-off.png").convertToFormat(QImage::Format_ARGB32_Premultiplied));
      QMenu* menu = trayMenu();
      ASSERT_NE(menu, nullptr);
      ASSERT_EQ(menu->actions().size(), 5);
      // The first round's Quit stopped the server: the second round's tray says so.
      EXPECT_EQ(menu->actions()[0]->text(), show ? "Quillport Server Running" : "Stopped");

      menuItem("Settings...")->trigger();
      EXPECT_TRUE(window->isVisible());
      window->close();
      EXPECT_FALSE(window->isVisible());
      EXPECT_EQ(settingsWindow(), window) << "closing only hides it";
      menuItem("Settings...")->trigger();
      EXPECT_TRUE(window->isVisible());
      checked = true;
      if (show) menuItem("Quit")->trigger();  // with the window shown
    };
    EXPECT_TRUE(run(show, scenario, /*menu_quits=*/show)) << "Quit did not end the event loop";
    EXPECT_TRUE(checked);
  }
  // The first round's Quit stopped every service before the event loop ended.
  EXPECT_FALSE(answers(port_));
}

TEST_F(TrayRunTest, SaveFlowsWithTheRunningServer) {
  QStringList errors;
  run(true, [&] {
    SettingsWindow* window = settingsWindow();
    ASSERT_NE(window, nullptr);
    // Collects the error texts in place of a dialog. click() emits its signal before returning, so
    // the results are checked right after each save without pumping events.
    window->SetErrorDialog([&](const QString& text) { errors << text; });
    auto* entry = window->findChild<QLineEdit*>();
    QPushButton* save = nullptr;
    for (QPushButton* b : window->findChildren<QPushButton*>()) {
      if (b->text() == "Save") save = b;
    }
    ASSERT_NE(save, nullptr);
    const QString stored = QString::number(port_);
    EXPECT_EQ(entry->text(), stored);
    const auto saveAs = [&](const QString& text) {
      entry->setText(text);
      save->click();
    };

    saveAs("forty");
    EXPECT_EQ(errors, QStringList{"Quillport Port must be a number"});
    EXPECT_FALSE(fs::exists(folder() / "config.json.tmp"));
    // The values just outside the range at either end. The refused text is replaced by the stored
    // port.
    for (const char* out_of_range : {"0", "65536"}) {
      errors.clear();
      saveAs(out_of_range);
      EXPECT_EQ(errors, QStringList{"Quillport Port must be between 1 and 65535"}) << out_of_range;
      EXPECT_EQ(entry->text(), stored);
    }
    // The seed has no space after the colon, while a save writes one, as the next check of the
    // port shows. Finding the compact form means the file was not rewritten.
    EXPECT_NE(ReadFile(folder() / "config.json").find("\"wsjt_server_enabled\":false"),
              std::string::npos)
        << "nothing saved yet";

    // The current port: saved to the file, and the server is not restarted.
    errors.clear();
    saveAs(stored);
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_NE(
        ReadFile(folder() / "config.json").find(fmt::format("\"tci_server_port\": {}", port_)),
        std::string::npos);
    EXPECT_EQ(listened(), 1);

    // A new port: the server restarts there.
    const std::uint16_t moved = net::testing::FreePort();
    // A leading plus is accepted: "+40123" stays in the field as typed but is stored as the number
    // 40123.
    saveAs("+" + QString::number(moved));
    EXPECT_TRUE(errors.isEmpty()) << errors.join("; ").toStdString();
    EXPECT_EQ(entry->text(), "+" + QString::number(moved)) << "kept as typed";
    EXPECT_EQ(listened(), 2);
    EXPECT_TRUE(answers(moved));
    EXPECT_FALSE(answers(port_));
    EXPECT_NE(
        ReadFile(folder() / "config.json").find(fmt::format("\"tci_server_port\": {}", moved)),
        std::string::npos);

    // The file cannot be written: the platform's error, the new port held in memory and shown,
    // the server still on the old one.
    fs::remove(folder() / "config.json");
    // A directory under the file's name makes the write fail even for a user whom file permissions
    // would not stop.
    fs::create_directory(folder() / "config.json");
    const std::uint16_t unsaved = net::testing::FreePort();
    saveAs(QString::number(unsaved));
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains("config.json")) << errors[0].toStdString();
    EXPECT_EQ(entry->text(), QString::number(unsaved));
    EXPECT_TRUE(answers(moved));
    EXPECT_EQ(listened(), 2);
  });
}

TEST_F(TrayRunTest, StatusOfARealSession) {
  run(false, [&] {
    SettingsWindow* window = settingsWindow();
    ASSERT_NE(window, nullptr);
    // The label and the menu's first line must agree in the same pass.
    const auto shows = [&](const QString& text) {
      return processUntil([&] {
        QMenu* menu = trayMenu();
        return window->StatusLabel()->text() == text && menu && menu->actions()[0]->text() == text;
      });
    };

    net::testing::WsOptions options;
    options.origin = kOrigin;
    auto control = net::testing::WsClient::Connect(port_, "/control", options);
    ASSERT_TRUE(control.ok()) << control.error().Message();
    ASSERT_FALSE(
        control.value()->Send(R"({"type":"activate","site_name":"Hilltop","grid":"FN31"})"));
    EXPECT_TRUE(shows("Hilltop (FN31) - 0 Clients"));

    // Connected after the status shows the session, because a client is admitted once the session
    // is active.
    auto client = net::testing::WsClient::Connect(port_, "/");
    ASSERT_TRUE(client.ok()) << client.error().Message();
    EXPECT_TRUE(shows("Hilltop (FN31) - 1 Client"));

    control.value().reset();  // the console goes away: the session ends
    // The client is still connected here, so the text changes because the console left.
    EXPECT_TRUE(shows("Quillport Server Running"));
  });
}

// The same with each test making its own start: what the operator sees when a service cannot
// do its job.
class TrayStatusTest : public TrayRunTest {
 protected:
  // Empty so that each test can prepare its ports and files on the seeded folder, then call
  // startApp() itself.
  void SetUp() override {}

  // Whether the label, the menu's first line (and so the tooltip) read `text` and the window's
  // lines hold each of `lines`.
  static bool shows(const QString& text, const QStringList& lines,
                    std::chrono::milliseconds bound = 10s) {
    return processUntil(
        [&] {
          SettingsWindow* window = settingsWindow();
          QMenu* menu = trayMenu();
          if (!window || !menu || window->StatusLabel()->text() != text ||
              menu->actions()[0]->text() != text) {
            return false;
          }
          // Substrings suffice, so callers leave out parts that vary, such as dates.
          for (const QString& line : lines) {
            if (!window->StatusLines()->text().contains(line)) return false;
          }
          return true;
        },
        bound);
  }
  static QString linesNow() {
    SettingsWindow* window = settingsWindow();
    return window ? window->StatusLines()->text() : QString("no window");
  }
};

TEST_F(TrayStatusTest, PortsHeldByOtherProgramsAreNamed) {
  // Every port is taken before startApp() and stays held until the test ends, so each service
  // meets the conflict at its first bind.
  net::testing::PortHolder server(port_);
  const std::uint16_t cat_port = net::testing::FreePort();
  net::testing::PortHolder kenwood(cat_port);
  boost::asio::io_context io;
  const std::uint16_t wsjt_port = proto::testing::FreeUdpPort();
  auto wsjt = proto::testing::UnsharedUdpSocket(io, wsjt_port);
  // Replaces the seeded configuration but leaves the certificate files, hence the cached
  // certificate expected below. In the last piece, {} takes the port and }} closes the object.
  WriteFile(folder() / "config.json",
            fmt::format(R"({{"tci_server_port":{},"wsjt_server_port":{},)"
                        R"("kenwood_server_enabled":true,"kenwood_server_port":{}}})",
                        port_, wsjt_port, cat_port));
  startApp();
  run(false, [&] {
    EXPECT_TRUE(shows(
        QString("Port %1 in use").arg(port_),
        {QString("Local server: not running: listen tcp :%1: Address already in use").arg(port_),
         "Certificate: cached, valid until ", "Kenwood CAT bridge: failed: ",
         QString("WSJT-X listener: failed: failed to bind :%1: ").arg(wsjt_port),
         "WSJT-X feed: off"}))
        << linesNow().toStdString();
    EXPECT_FALSE(linesNow().contains("Running"));
  });
}

TEST_F(TrayStatusTest, ASavedPortThatCannotBeListenedOnIsAnErrorAndTheStatusSaysSo) {
  startApp();
  QStringList errors;
  run(true, [&] {
    SettingsWindow* window = settingsWindow();
    ASSERT_NE(window, nullptr);
    window->SetErrorDialog([&](const QString& text) { errors << text; });
    // Waiting for the healthy status first ties the later change to the save.
    ASSERT_TRUE(shows("Quillport Server Running",
                      {QString("Local server: listening on port %1").arg(port_)}));

    const std::uint16_t taken = net::testing::FreePort();
    net::testing::PortHolder other(taken);
    window->findChild<QLineEdit*>()->setText(QString::number(taken));
    for (QPushButton* b : window->findChildren<QPushButton*>()) {
      if (b->text() == "Save") b->click();
    }
    EXPECT_EQ(errors, QStringList{QString("listen tcp :%1: Address already in use").arg(taken)});
    // The dialog text is there at once, but the status arrives through the event queue and must be
    // waited for. It names the port asked for, not the former one.
    EXPECT_TRUE(shows(QString("Port %1 in use").arg(taken), {"Local server: not running: "}))
        << linesNow().toStdString();
  });
}

TEST_F(TrayStatusTest, WithoutACertificateTheServerWaitsAndStartsOnceOneComes) {
  const std::string cert = ReadFile(folder() / "cert.pem");
  const std::string key = ReadFile(folder() / "key.pem");
  fs::remove(folder() / "cert.pem");
  fs::remove(folder() / "key.pem");
  startApp();
  run(false, [&] {
    EXPECT_TRUE(shows("No certificate",
                      {"Local server: not running: no certificate",
                       "Certificate: missing: no cert available: ", "; next try in 10 s"}))
        << linesNow().toStdString();
    EXPECT_FALSE(answers(port_));

    // The certificate comes (as from a fetch once the network is up): the next try starts the
    // server with no restart.
    WriteFile(folder() / "key.pem", key);
    WriteFile(folder() / "cert.pem", cert);
    // Tries are 10 s apart, so 40 s leaves room for several.
    EXPECT_TRUE(shows("Quillport Server Running",
                      {QString("Local server: listening on port %1").arg(port_),
                       "Certificate: cached, valid until "},
                      40s))
        << linesNow().toStdString();
    EXPECT_TRUE(answers(port_));
  });
  const auto messages = log_.Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Trying again for a certificate in 10 s"),
            messages.end());
}

}  // namespace
}  // namespace quillport::tray
