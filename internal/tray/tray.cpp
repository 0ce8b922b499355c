#include "internal/tray/tray.h"

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QSystemTrayIcon>

#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/app/app.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/toolkit/application.h"
#include "internal/tray/diagnostics.h"
#include "internal/tray/indicator.h"
#include "internal/tray/settings_window.h"

namespace quillport::tray {
namespace {

constexpr std::size_t kDiagnosticLogLines = 50;

// Without a tray host right now, xcb still docks the icon once one appears (a panel that
// starts after us at login); other platforms without a tray get none.
bool wantTrayIcon() {
  return QSystemTrayIcon::isSystemTrayAvailable() ||
         QGuiApplication::platformName() == QLatin1String("xcb");
}

// Whether Exit came, and whether Run's loop is there to end; Exit may come from any thread.
struct ExitState {
  std::mutex mu;
  bool requested = false;
  bool looping = false;
};

ExitState& exitState() {
  static ExitState state;
  return state;
}

}  // namespace

void Exit() {
  ExitState& state = exitState();
  std::lock_guard lock(state.mu);
  state.requested = true;
  // Queued: handled once the loop runs, even when it is only about to start.
  if (state.looping) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  }
}

void Run(app::App& a, bool show_on_launch) {
  const toolkit::ApplicationScope application;
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(QIcon(QString::fromLatin1(antennaOffPNG)));

  SettingsWindow window(
      *a.General, ServerPort(a), WSJTFromOtherComputers(a), a.Config()->GetEndpoints().ConsoleURL,
      {config::Dir(),
       [&a] { return DiagnosticsText(a.Status->Lines(), log::Recent(kDiagnosticLogLines)); }});
  std::unique_ptr<QSystemTrayIcon> tray_icon;
  if (wantTrayIcon()) tray_icon = std::make_unique<QSystemTrayIcon>(QApplication::instance());
  WidgetView view(window.StatusLabel(), window.StatusLines(), tray_icon.get());
  Indicator indicator(
      view, [&window] { window.ShowSettings(); },
      [&a] {
        a.Quit();
        QCoreApplication::exit(0);  // quit() would first ask the windows, and ours only hides
      },
      a.Status->Lines());
  if (tray_icon) tray_icon->show();
  a.TCI->OnStatusChange(indicator.Handler());
  const auto watcher = indicator.BoardWatcher(a.Status);
  a.Status->Watch(watcher);
  watcher();  // a change made before the watcher was in place

  if (show_on_launch) window.show();
  {
    std::lock_guard lock(exitState().mu);
    if (exitState().requested) return;
    exitState().looping = true;
  }
  QApplication::exec();
  a.Status->Watch({});
  std::lock_guard lock(exitState().mu);
  exitState().looping = false;
}

}  // namespace quillport::tray
