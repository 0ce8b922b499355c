#pragma once

// Windows only: the Win32 counterpart of settings_window.h (which is Qt's).

// Without winsock.h, which must not come before Asio's winsock2.h.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <functional>
#include <string>

#include "internal/service/general/general.h"
#include "internal/tray/help_actions.h"
#include "internal/tray/lan_setting.h"
#include "internal/tray/port_setting.h"

namespace quillport::tray {

// The settings window's title and its window class, by which tests and tools find it.
inline constexpr wchar_t kSettingsTitle[] = L"QZX Quillport";
inline constexpr wchar_t kSettingsClass[] = L"QuillportSettings";
// The title of its error boxes.
inline constexpr wchar_t kErrorTitle[] = L"Quillport";

// The settings window: run at login, the server port, whether WSJT-X on other computers is
// heard, the link to the console, every service's state with the help buttons, and the status
// bar. A top-level Win32 window 450 device-independent pixels wide (client area) and as tall as
// its lines need, made hidden on the calling (GUI) thread; closing it only hides it. It behaves
// as a dialog: opened centred on the monitor that holds the pointer, the focus always shown, a
// check box's label toggles it, and the port field takes digits only. Its keyboard handling
// (Tab, Enter for Save, Escape to close) needs IsDialogMessageW(Handle(), ...) in the thread's
// message loop.
class SettingsWindow {
 public:
  // The child controls, for tests and screen checks.
  struct Controls {
    HWND AutoStartLabel = nullptr;  // a click on it clicks the box
    HWND AutoStart = nullptr;       // check box, no text of its own
    HWND PortLabel = nullptr;
    HWND Port = nullptr;      // one-line edit, digits only
    HWND LANLabel = nullptr;  // a click on it clicks the box
    HWND LAN = nullptr;       // check box, no text of its own
    HWND Link = nullptr;      // SysLink
    HWND Lines = nullptr;     // every service's line
    HWND OpenLog = nullptr;
    HWND CopyDiagnostics = nullptr;
    HWND Save = nullptr;  // default push button, command IDOK
    HWND Separator = nullptr;
    HWND Status = nullptr;
    HWND Version = nullptr;
  };

  SettingsWindow(general::Service& general, PortSetting port, LANSetting lan,
                 const std::string& console_url, HelpActions help);
  ~SettingsWindow();
  SettingsWindow(const SettingsWindow&) = delete;
  SettingsWindow& operator=(const SettingsWindow&) = delete;

  HWND Handle() const { return hwnd_; }
  const Controls& Children() const { return controls_; }
  // The console's integrations page, which the link opens.
  const std::wstring& LinkURL() const { return url_; }

  // Sets the status label's text (UTF-8, shown as it is: no '&' mnemonics) and redraws it.
  void SetStatusText(const std::string& text);
  // Sets the services' lines (UTF-8, one per line) and makes the window as tall as they need.
  void SetStatusLines(const std::string& text);
  // Shows the window, centred on the pointer's monitor when it was hidden, and brings it to the
  // front, also when it is already shown.
  void ShowSettings();

  // Replaces the modal error dialog (MessageBoxW titled kErrorTitle), so that tests never wait
  // on one. The text is UTF-8.
  void SetErrorDialog(std::function<void(const std::string& text)> show) {
    show_error_ = std::move(show);
  }
  // Replaces opening the link's address in the default browser (ShellExecuteW).
  void SetLinkOpener(std::function<void(const std::wstring& url)> open) {
    open_link_ = std::move(open);
  }
  // Replaces opening the log folder in Explorer (ShellExecuteW).
  void SetFolderOpener(std::function<void(const std::wstring& folder)> open) {
    open_folder_ = std::move(open);
  }

 private:
  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  void createControls();
  void useDpi(UINT dpi);
  void layout();
  void centreOnPointerMonitor();
  void onAutoStartClicked();
  void onLANClicked();
  void onSave();
  void copyDiagnostics();
  void showError(const std::string& text);

  general::Service& general_;
  PortSetting port_setting_;
  LANSetting lan_setting_;
  std::wstring url_;
  HelpActions help_;
  std::function<void(const std::string&)> show_error_;
  std::function<void(const std::wstring&)> open_link_;
  std::function<void(const std::wstring&)> open_folder_;
  HWND hwnd_ = nullptr;
  Controls controls_;
  HFONT font_ = nullptr;
  UINT dpi_ = 96;
  HWND focus_ = nullptr;  // the child to focus when the window is activated again
};

}  // namespace quillport::tray
