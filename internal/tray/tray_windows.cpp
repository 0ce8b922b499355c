// tray::Run and tray::Exit on the Win32 API: a Shell_NotifyIcon icon with its popup menu, the
// settings window, and the thread's message loop.

// Without winsock.h, which must not come before Asio's winsock2.h.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h:
#include <objbase.h>
#include <shellapi.h>
#include <windowsx.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "internal/app/app.h"
#include "internal/base/log.h"
#include "internal/base/wide.h"
#include "internal/config/config.h"
#include "internal/tray/diagnostics.h"
#include "internal/tray/indicator_windows.h"
#include "internal/tray/resource_ids.h"
#include "internal/tray/settings_window_windows.h"
#include "internal/tray/tray.h"

namespace quillport::tray {
namespace {

// The hidden window that owns the tray icon and receives the status and exit messages. A
// top-level window, not a message-only one: only those hear "TaskbarCreated".
constexpr wchar_t kTrayClass[] = L"QuillportTray";
constexpr wchar_t kTrayTitle[] = L"Quillport Tray";
constexpr UINT kIconMessage = WM_APP + 2;  // the tray icon's mouse and keyboard events
constexpr UINT kExitMessage = WM_APP + 3;  // sent by Exit
constexpr UINT kIconId = 1;
constexpr std::size_t kDiagnosticLogLines = 50;

// Whether Exit came, and where Run's loop is when it runs; Exit may come from any thread.
struct ExitState {
  std::mutex mu;
  bool requested = false;
  bool looping = false;
  HWND window = nullptr;  // the tray window, when there is one
  DWORD thread = 0;       // else the loop's thread
};

ExitState& exitState() {
  static ExitState state;
  return state;
}

// A tray icon image at the size of the notification area; null when the program has no such
// resource.
HICON loadTrayIcon(int id) {
  const int size = ::GetSystemMetrics(SM_CXSMICON);
  return static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id),
                                         IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

// The notification-area icon: added again whenever the taskbar is made anew.
class TrayIcon {
 public:
  explicit TrayIcon(HWND window)
      : window_(window),
        on_(loadTrayIcon(QUILLPORT_ICON_ANTENNA)),
        off_(loadTrayIcon(QUILLPORT_ICON_ANTENNA_OFF)) {}
  ~TrayIcon() {
    if (added_) {
      NOTIFYICONDATAW data = base();
      ::Shell_NotifyIconW(NIM_DELETE, &data);
    }
    if (on_ != nullptr) ::DestroyIcon(on_);
    if (off_ != nullptr) ::DestroyIcon(off_);
  }
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Adds the icon; false when there is no notification area (yet).
  bool Add() {
    NOTIFYICONDATAW data = base();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = kIconMessage;
    data.hIcon = active_ ? on_ : off_;
    ::lstrcpynW(data.szTip, tip_.c_str(), ARRAYSIZE(data.szTip));
    // A taskbar that announces itself twice still has the icon: it is brought up to date.
    added_ = ::Shell_NotifyIconW(NIM_ADD, &data) != FALSE ||
             ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
    if (added_) {
      data.uVersion = NOTIFYICON_VERSION_4;
      version4_ = ::Shell_NotifyIconW(NIM_SETVERSION, &data) != FALSE;
    }
    return added_;
  }

  void SetActive(bool active) {
    active_ = active;
    if (!added_) return;
    NOTIFYICONDATAW data = base();
    data.uFlags = NIF_ICON;
    data.hIcon = active_ ? on_ : off_;
    ::Shell_NotifyIconW(NIM_MODIFY, &data);
  }

  // The tooltip: what the menu's first line says.
  void SetTip(const std::string& text) {
    tip_ = wide::FromUTF8(text);
    if (!added_) return;
    NOTIFYICONDATAW data = base();
    data.uFlags = NIF_TIP | NIF_SHOWTIP;
    ::lstrcpynW(data.szTip, tip_.c_str(), ARRAYSIZE(data.szTip));
    ::Shell_NotifyIconW(NIM_MODIFY, &data);
  }

  // Whether events come as NOTIFYICON_VERSION_4 has them (event in LOWORD(lParam), anchor
  // point in wParam) or in the older form (the mouse message in lParam).
  bool Version4() const { return version4_; }

 private:
  NOTIFYICONDATAW base() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = kIconId;
    return data;
  }

  HWND window_;
  HICON on_;
  HICON off_;
  std::wstring tip_ = L"Quillport";
  bool active_ = false;
  bool added_ = false;
  bool version4_ = false;
};

// The status label of the settings window and the tray icon.
class WindowView : public StatusView {
 public:
  WindowView(SettingsWindow& window, TrayIcon& icon) : window_(window), icon_(icon) {}
  // The label, and the tray icon's tooltip.
  void SetStatusLabel(const std::string& text) override {
    window_.SetStatusText(text);
    icon_.SetTip(text);
  }
  void SetTrayMenu(HMENU) override {}  // shown from the indicator when the icon is clicked
  void SetTrayIcon(bool active) override { icon_.SetActive(active); }
  void SetStatusLines(const std::string& text) override { window_.SetStatusLines(text); }

 private:
  SettingsWindow& window_;
  TrayIcon& icon_;
};

// What the tray window's procedure works with; all of it lives in Run.
struct Host {
  Indicator* indicator = nullptr;
  TrayIcon* icon = nullptr;
  UINT taskbar_created = 0;
  std::function<void()> quit;
  std::function<void()> end_session;
};

void showMenu(HWND hwnd, Host& host, POINT at) {
  // The menu closes when the user clicks elsewhere only if our window is in front; the
  // message afterwards lets the next click reach the icon (Microsoft's own advice).
  ::SetForegroundWindow(hwnd);
  UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN;
  flags |= ::GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  host.indicator->RunMenu([&](HMENU menu) {
    return static_cast<UINT>(::TrackPopupMenuEx(menu, flags, at.x, at.y, hwnd, nullptr));
  });
  ::PostMessageW(hwnd, WM_NULL, 0, 0);
}

LRESULT CALLBACK trayProcedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* host = reinterpret_cast<Host*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (host == nullptr || host->indicator == nullptr) {
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }
  if (message == kStatusMessage) {
    host->indicator->ApplyPending();
    return 0;
  }
  if (message == kExitMessage) {
    ::EndMenu();  // a menu that is open goes first
    ::PostQuitMessage(0);
    return 0;
  }
  if (message == kIconMessage) {
    // Both buttons open the menu: it is the icon's only use.
    if (host->icon->Version4()) {
      switch (LOWORD(lparam)) {
        case WM_CONTEXTMENU:
        case NIN_SELECT:
        case NIN_KEYSELECT:
          showMenu(hwnd, *host, POINT{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)});
          break;
        default:
          break;
      }
    } else if (lparam == WM_RBUTTONUP || lparam == WM_LBUTTONUP) {
      POINT at{};
      ::GetCursorPos(&at);
      showMenu(hwnd, *host, at);
    }
    return 0;
  }
  if (message == host->taskbar_created && host->taskbar_created != 0) {
    host->icon->Add();  // Explorer (or the tray host) started again
    return 0;
  }
  // Another program asking this one to close (the installer before an upgrade, taskkill
  // without /F): the tray menu's Quit, so settings are saved and the services stop.
  if (message == WM_CLOSE) {
    host->quit();
    return 0;
  }
  // Log-off and shutdown reach a GUI program here, not through its console handler: the
  // services stop, as on the termination signal, before the system ends the process.
  if (message == WM_QUERYENDSESSION) return TRUE;
  if (message == WM_ENDSESSION) {
    if (wparam != FALSE) host->end_session();
    return 0;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

// The hidden tray window, destroyed with this object.
class TrayWindow {
 public:
  TrayWindow() {
    static const bool registered = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = trayProcedure;
      wc.hInstance = ::GetModuleHandleW(nullptr);
      wc.lpszClassName = kTrayClass;
      return ::RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
    hwnd_ = ::CreateWindowExW(0, kTrayClass, kTrayTitle, WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                              nullptr, ::GetModuleHandleW(nullptr), nullptr);
  }
  ~TrayWindow() {
    if (hwnd_ != nullptr) ::DestroyWindow(hwnd_);
  }
  TrayWindow(const TrayWindow&) = delete;
  TrayWindow& operator=(const TrayWindow&) = delete;

  HWND Handle() const { return hwnd_; }
  void Attach(Host* host) {
    ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(host));
  }

 private:
  HWND hwnd_ = nullptr;
};

// COM for the shell (ShellExecuteW may need it), for the life of Run.
class ComScope {
 public:
  ComScope()
      : initialized_(SUCCEEDED(
            ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~ComScope() {
    if (initialized_) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool initialized_;
};

void runLoop(const SettingsWindow& window) {
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.hwnd == nullptr && msg.message == kExitMessage) break;  // Exit without a tray window
    // Tab between the settings window's controls, Enter for Save.
    if (window.Handle() != nullptr && ::IsDialogMessageW(window.Handle(), &msg)) continue;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

}  // namespace

void Exit() {
  ExitState& state = exitState();
  std::lock_guard lock(state.mu);
  state.requested = true;
  // Posted: handled once the loop runs, also inside a menu or a message box.
  if (!state.looping) return;
  if (state.window != nullptr) {
    ::PostMessageW(state.window, kExitMessage, 0, 0);
  } else {
    ::PostThreadMessageW(state.thread, kExitMessage, 0, 0);
  }
}

void Run(app::App& a, bool show_on_launch) {
  ComScope com;
  // The thread's message queue, which Exit may post to even when no window could be made.
  MSG peek;
  ::PeekMessageW(&peek, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  SettingsWindow window(
      *a.General, ServerPort(a), WSJTFromOtherComputers(a), a.Config()->GetEndpoints().ConsoleURL,
      {config::Dir(),
       [&a] { return DiagnosticsText(a.Status->Lines(), log::Recent(kDiagnosticLogLines)); }});
  TrayWindow tray_window;
  if (tray_window.Handle() == nullptr) {
    log::Printf("Cannot create the tray window: error {}", ::GetLastError());
  }
  TrayIcon icon(tray_window.Handle());
  WindowView view(window, icon);
  const auto quit = [&a] {
    a.Quit();
    ::PostQuitMessage(0);
  };
  Indicator indicator(
      view, tray_window.Handle(), [&window] { window.ShowSettings(); }, quit, a.Status->Lines());
  Host host;
  host.indicator = &indicator;
  host.icon = &icon;
  host.quit = quit;
  host.taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
  host.end_session = [&a] { a.Quit(); };
  // Also heard when the taskbar runs elevated and we do not.
  ::ChangeWindowMessageFilterEx(tray_window.Handle(), host.taskbar_created, MSGFLT_ALLOW, nullptr);
  tray_window.Attach(&host);
  // Without a notification area right now the icon comes with "TaskbarCreated".
  if (tray_window.Handle() != nullptr && !icon.Add()) {
    log::Print("No notification area yet: the tray icon waits for one");
  }
  a.TCI->OnStatusChange(indicator.Handler());
  const auto watcher = indicator.BoardWatcher(a.Status);
  a.Status->Watch(watcher);
  watcher();  // a change made before the watcher was in place

  if (show_on_launch) window.ShowSettings();
  {
    std::lock_guard lock(exitState().mu);
    if (exitState().requested) {
      tray_window.Attach(nullptr);
      return;
    }
    exitState().looping = true;
    exitState().window = tray_window.Handle();
    exitState().thread = ::GetCurrentThreadId();
  }
  runLoop(window);
  {
    std::lock_guard lock(exitState().mu);
    exitState().looping = false;
    exitState().window = nullptr;
  }
  // No report is applied once Run returns: the indicator goes before the window.
  a.Status->Watch({});
  tray_window.Attach(nullptr);
}

}  // namespace quillport::tray
