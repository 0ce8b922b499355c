#include "internal/tray/indicator.h"

#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMetaObject>
#include <QSystemTrayIcon>

#include <algorithm>
#include <mutex>
#include <utility>

#include "internal/tray/menu.h"
#include "internal/tray/status_text.h"

namespace quillport::tray {
namespace {

// The toolkit's queue orders each report's hand-over to the GUI thread, but its locks are
// invisible to ThreadSanitizer; holding this one on both sides makes the order visible.
std::mutex& handoffMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// Lets handlers that outlive the indicator find out that it is gone.
struct Indicator::Gate {
  std::mutex mu;
  Indicator* target = nullptr;
};

void WidgetView::SetStatusLabel(const QString& text) {
  label_->setText(text);
  label_->repaint();
  if (tray_icon_ != nullptr) tray_icon_->setToolTip(text);
}

void WidgetView::SetStatusLines(const QString& text) {
  lines_->setText(text);
  lines_->repaint();
}

void WidgetView::SetTrayMenu(QMenu* menu) {
  if (tray_icon_ != nullptr) tray_icon_->setContextMenu(menu);
}

void WidgetView::SetTrayIcon(const char* resource) {
  if (tray_icon_ != nullptr) tray_icon_->setIcon(QIcon(QString::fromLatin1(resource)));
}

Indicator::Indicator(StatusView& view, std::function<void()> show_settings,
                     std::function<void()> quit, std::vector<status::Line> lines)
    : view_(view),
      show_settings_(std::move(show_settings)),
      quit_(std::move(quit)),
      lines_(std::move(lines)),
      text_(QString::fromStdString(TrayText(session_, lines_))),
      gate_(std::make_shared<Gate>()) {
  gate_->target = this;
  view_.SetStatusLines(QString::fromStdString(StatusLines(lines_)));
  view_.SetStatusLabel(text_);
  showMenu();
  view_.SetTrayIcon(antennaOffPNG);
}

Indicator::~Indicator() {
  {
    std::lock_guard lock(gate_->mu);
    gate_->target = nullptr;
  }
  for (const QPointer<QMenu>& menu : retired_) delete menu.data();
  delete menu_;
}

void Indicator::post(const std::shared_ptr<Gate>& gate, std::function<void(Indicator&)> fn) {
  // Posting under the gate's lock keeps the target alive until the event is queued; the
  // queue itself drops events for a target deleted later. Posts from one thread at a time
  // (the hub mutex) arrive in the order they were made.
  std::lock_guard lock(gate->mu);
  if (gate->target == nullptr) return;
  Indicator* target = gate->target;
  std::lock_guard handoff(handoffMutex());
  QMetaObject::invokeMethod(
      target,
      [target, fn = std::move(fn)] {
        { std::lock_guard sync(handoffMutex()); }  // before the captures are read
        fn(*target);
      },
      Qt::QueuedConnection);
}

std::function<void(const tci::Status&)> Indicator::Handler() {
  return [gate = gate_](const tci::Status& s) {
    post(gate, [s](Indicator& target) { target.Apply(s); });
  };
}

std::function<void()> Indicator::BoardWatcher(std::shared_ptr<const status::Board> board) {
  return [gate = gate_, board = std::move(board)] {
    post(gate, [board](Indicator& target) { target.ApplyLines(board->Lines()); });
  };
}

void Indicator::Apply(const tci::Status& s) {
  session_ = s;
  showText();
  view_.SetTrayIcon(s.Active ? antennaOnPNG : antennaOffPNG);
}

void Indicator::ApplyLines(std::vector<status::Line> lines) {
  lines_ = std::move(lines);
  view_.SetStatusLines(QString::fromStdString(StatusLines(lines_)));
  showText();
}

void Indicator::showText() {
  text_ = QString::fromStdString(TrayText(session_, lines_));
  view_.SetStatusLabel(text_);
  showMenu();
}

void Indicator::choose(unsigned command) {
  if (command == kMenuSettings) show_settings_();
  if (command == kMenuQuit) quit_();
}

void Indicator::showMenu() {
  auto* menu = new QMenu;
  menu->setTitle(QStringLiteral("Quillport"));
  for (const MenuItem& item : MenuItems(text_.toStdString())) {
    if (item.Separator) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(QString::fromStdString(item.Text));
    action->setEnabled(item.Enabled);
    QObject::connect(action, &QAction::triggered, this,
                     [this, command = item.Command] { choose(command); });
  }
  view_.SetTrayMenu(menu);

  // An open menu goes once control is back in the event loop; a closed one at once.
  if (menu_ != nullptr && menu_->isVisible()) {
    retired_.erase(std::remove_if(retired_.begin(), retired_.end(),
                                  [](const QPointer<QMenu>& m) { return m.isNull(); }),
                   retired_.end());
    retired_.emplace_back(menu_);
    menu_->deleteLater();
  } else {
    delete menu_;
  }
  menu_ = menu;
}

}  // namespace quillport::tray
