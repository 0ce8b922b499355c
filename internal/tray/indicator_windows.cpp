#include "internal/tray/indicator_windows.h"

#include <deque>
#include <mutex>
#include <utility>

#include "internal/base/wide.h"
#include "internal/tray/status_text.h"

namespace quillport::tray {

// The reports waiting for the GUI thread, and the window to tell; shared with the handlers,
// which may outlive the indicator.
struct Indicator::Gate {
  std::mutex mu;
  HWND window = nullptr;  // null once the indicator is gone
  std::deque<tci::Status> pending;
  std::shared_ptr<const status::Board> changed_board;  // set when its lines are to be read
  bool posted = false;                                 // a kStatusMessage is on its way

  // Under mu: one message for a whole run of reports, so that a burst never fills the
  // thread's queue; a failed post is tried again with the next report.
  void post() {
    if (!posted) posted = ::PostMessageW(window, kStatusMessage, 0, 0) != 0;
  }
};

HMENU BuildMenu(const std::vector<MenuItem>& items) {
  HMENU menu = ::CreatePopupMenu();
  if (menu == nullptr) return nullptr;
  for (const MenuItem& item : items) {
    if (item.Separator) {
      ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      ::AppendMenuW(menu, MF_STRING | (item.Enabled ? MF_ENABLED : MF_GRAYED), item.Command,
                    wide::FromUTF8(item.Text).c_str());
    }
  }
  return menu;
}

Indicator::Indicator(StatusView& view, HWND window, std::function<void()> show_settings,
                     std::function<void()> quit, std::vector<status::Line> lines)
    : view_(view),
      show_settings_(std::move(show_settings)),
      quit_(std::move(quit)),
      lines_(std::move(lines)),
      gate_(std::make_shared<Gate>()) {
  gate_->window = window;
  view_.SetStatusLines(StatusLines(lines_));
  showText();
  view_.SetTrayIcon(false);
}

Indicator::~Indicator() {
  {
    std::lock_guard lock(gate_->mu);
    gate_->window = nullptr;
    gate_->pending.clear();
  }
  for (HMENU menu : retired_) ::DestroyMenu(menu);
  if (menu_ != nullptr) ::DestroyMenu(menu_);
}

std::function<void(const tci::Status&)> Indicator::Handler() {
  return [gate = gate_](const tci::Status& s) {
    // Queued under the gate's lock, which nobody holds for long: one report's copy, and a
    // post that never waits for the GUI thread. Reports from one thread at a time (the hub
    // mutex) are queued, and so applied, in the order they were made.
    std::lock_guard lock(gate->mu);
    if (gate->window == nullptr) return;
    gate->pending.push_back(s);
    gate->post();
  };
}

std::function<void()> Indicator::BoardWatcher(std::shared_ptr<const status::Board> board) {
  return [gate = gate_, board = std::move(board)] {
    std::lock_guard lock(gate->mu);
    if (gate->window == nullptr) return;
    gate->changed_board = board;
    gate->post();
  };
}

void Indicator::ApplyPending() {
  std::deque<tci::Status> reports;
  std::shared_ptr<const status::Board> board;
  {
    std::lock_guard lock(gate_->mu);
    reports.swap(gate_->pending);
    board.swap(gate_->changed_board);
    gate_->posted = false;
  }
  for (const tci::Status& s : reports) Apply(s);
  if (board) ApplyLines(board->Lines());
}

void Indicator::Apply(const tci::Status& s) {
  session_ = s;
  showText();
  view_.SetTrayIcon(s.Active);
}

void Indicator::ApplyLines(std::vector<status::Line> lines) {
  lines_ = std::move(lines);
  view_.SetStatusLines(StatusLines(lines_));
  showText();
}

void Indicator::showText() {
  text_ = TrayText(session_, lines_);
  view_.SetStatusLabel(text_);
  showMenu();
}

void Indicator::RunMenu(const std::function<UINT(HMENU)>& track) {
  if (menu_ == nullptr) return;
  ++menu_shown_;
  const UINT command = track(menu_);
  if (--menu_shown_ == 0) {
    for (HMENU menu : retired_) ::DestroyMenu(menu);
    retired_.clear();
  }
  Choose(command);
}

void Indicator::Choose(UINT command) {
  if (command == kMenuSettings) show_settings_();
  if (command == kMenuQuit) quit_();
}

void Indicator::showMenu() {
  HMENU menu = BuildMenu(MenuItems(text_));
  view_.SetTrayMenu(menu);
  // The menu on screen goes once it is closed; one that is not shown at once.
  if (menu_ != nullptr) {
    if (menu_shown_ > 0) {
      retired_.push_back(menu_);
    } else {
      ::DestroyMenu(menu_);
    }
  }
  menu_ = menu;
}

}  // namespace quillport::tray
