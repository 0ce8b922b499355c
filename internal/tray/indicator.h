#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "internal/service/tci/tci.h"
#include "internal/status/status.h"

class QLabel;
class QMenu;
class QSystemTrayIcon;

namespace quillport::tray {

// The two built-in icons, as named resources.
inline constexpr char antennaOnPNG[] = ":/antenna.png";
inline constexpr char antennaOffPNG[] = ":/antenna-off.png";

// Where a status report shows: the settings window's status label and the system tray.
class StatusView {
 public:
  virtual ~StatusView() = default;
  virtual void SetStatusLabel(const QString& text) = 0;
  // The menu stays owned by the caller and lives until the next one is set.
  virtual void SetTrayMenu(QMenu* menu) = 0;
  virtual void SetTrayIcon(const char* resource) = 0;
  // Every service's line, for the settings window.
  virtual void SetStatusLines(const QString& text) = 0;
};

// The status label and a tray icon, which is null where there is no system tray.
class WidgetView : public StatusView {
 public:
  WidgetView(QLabel* label, QLabel* lines, QSystemTrayIcon* tray_icon)
      : label_(label), lines_(lines), tray_icon_(tray_icon) {}
  // The label, and the tray icon's tooltip.
  void SetStatusLabel(const QString& text) override;
  void SetTrayMenu(QMenu* menu) override;
  void SetTrayIcon(const char* resource) override;
  void SetStatusLines(const QString& text) override;

 private:
  QLabel* label_;
  QLabel* lines_;
  QSystemTrayIcon* tray_icon_;
};

// Turns status reports into the status text, the tray menu and the tray icon. Lives on the
// GUI thread; only the handler may be called from other threads.
class Indicator : public QObject {
 public:
  // Shows the first menu for `lines` (the status board's) and the inactive icon.
  Indicator(StatusView& view, std::function<void()> show_settings, std::function<void()> quit,
            std::vector<status::Line> lines);
  ~Indicator() override;

  // The status handler for the bridge status feed. Safe from any thread and while the hub
  // mutex is held: it queues the report to the GUI thread and returns at once. Reports are
  // applied in the order they were made; after the indicator is gone they are dropped.
  std::function<void(const tci::Status&)> Handler();

  // The watcher for the status board. Safe from any thread; the GUI thread then reads the
  // board's lines as they are by then and applies them.
  std::function<void()> BoardWatcher(std::shared_ptr<const status::Board> board);

  // On the GUI thread: the text, the label, a new menu, the icon, in that order.
  void Apply(const tci::Status& s);
  // On the GUI thread: the window's lines, then the text, the label and a new menu as above.
  void ApplyLines(std::vector<status::Line> lines);

  const QString& Text() const { return text_; }
  QMenu* Menu() const { return menu_; }

 private:
  struct Gate;
  // Runs `fn` on the GUI thread for this indicator, in the order posted; dropped once it is gone.
  static void post(const std::shared_ptr<Gate>& gate, std::function<void(Indicator&)> fn);
  void showText();
  void showMenu();
  // Carries out the menu item with this command.
  void choose(unsigned command);

  StatusView& view_;
  std::function<void()> show_settings_;
  std::function<void()> quit_;
  tci::Status session_;
  std::vector<status::Line> lines_;
  QString text_;
  QMenu* menu_ = nullptr;
  std::vector<QPointer<QMenu>> retired_;  // replaced menus awaiting deletion
  std::shared_ptr<Gate> gate_;
};

}  // namespace quillport::tray
