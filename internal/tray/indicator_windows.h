#pragma once

// Windows only: the Win32 counterpart of indicator.h (which is Qt's).

// Without winsock.h, which must not come before Asio's winsock2.h.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/service/tci/tci.h"
#include "internal/status/status.h"
#include "internal/tray/menu.h"

namespace quillport::tray {

// Posted to the indicator's window when status reports wait; its procedure then calls
// ApplyPending.
inline constexpr UINT kStatusMessage = WM_APP + 1;

// A popup menu holding `items`; the caller destroys it.
HMENU BuildMenu(const std::vector<MenuItem>& items);

// Where a status report shows: the settings window's status label and the tray icon.
class StatusView {
 public:
  virtual ~StatusView() = default;
  virtual void SetStatusLabel(const std::string& text) = 0;
  // The menu stays owned by the indicator and lives until the next one is set.
  virtual void SetTrayMenu(HMENU menu) = 0;
  virtual void SetTrayIcon(bool active) = 0;
  // Every service's line, for the settings window.
  virtual void SetStatusLines(const std::string& text) = 0;
};

// Turns status reports into the status text, the tray menu and the tray icon. Lives on the
// GUI thread; only the handler may be called from other threads.
class Indicator {
 public:
  // Shows the first menu for `lines` (the status board's) and the inactive icon. `window`, a
  // window of the GUI thread, is told of waiting reports with kStatusMessage.
  Indicator(StatusView& view, HWND window, std::function<void()> show_settings,
            std::function<void()> quit, std::vector<status::Line> lines);
  ~Indicator();
  Indicator(const Indicator&) = delete;
  Indicator& operator=(const Indicator&) = delete;

  // The status handler for the bridge status feed. Safe from any thread and while the hub
  // mutex is held: it queues the report, posts kStatusMessage to the window when the queue was
  // empty, and returns at once. After the indicator is gone reports are dropped.
  std::function<void(const tci::Status&)> Handler();

  // The watcher for the status board. Safe from any thread: it marks the board changed and
  // posts kStatusMessage as the handler does; the GUI thread then reads the board's lines.
  std::function<void()> BoardWatcher(std::shared_ptr<const status::Board> board);

  // On the GUI thread, for kStatusMessage: applies every queued report, oldest first, then the
  // board's lines when they changed.
  void ApplyPending();

  // On the GUI thread: the text, the label, a new menu, the icon, in that order.
  void Apply(const tci::Status& s);
  // On the GUI thread: the window's lines, then the text, the label and a new menu as above.
  void ApplyLines(std::vector<status::Line> lines);

  // Shows the current menu through `track` (which returns the chosen command, or 0) and then
  // carries out the chosen item. Menus that reports replace meanwhile live until it returns.
  void RunMenu(const std::function<UINT(HMENU menu)>& track);
  // Carries out the item with this command: the settings window, or Quit.
  void Choose(UINT command);

  const std::string& Text() const { return text_; }
  HMENU Menu() const { return menu_; }

 private:
  struct Gate;
  void showText();
  void showMenu();

  StatusView& view_;
  std::function<void()> show_settings_;
  std::function<void()> quit_;
  tci::Status session_;
  std::vector<status::Line> lines_;
  std::string text_;
  HMENU menu_ = nullptr;
  int menu_shown_ = 0;          // RunMenu calls under way (a report may nest one)
  std::vector<HMENU> retired_;  // replaced while shown, destroyed once it is closed
  std::shared_ptr<Gate> gate_;
};

}  // namespace quillport::tray
