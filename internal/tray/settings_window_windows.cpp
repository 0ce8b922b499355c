/*
 * Builds the settings window from plain Win32 controls and carries each user action to the
 * settings callbacks it was given. The constructor registers the window class, creates the window
 * hidden, adds the controls and then picks font and positions through useDpi and layout. Messages
 * reach procedure, which finds the object stored with the window and passes them to handle; from
 * there commands go to the on... methods. Those save through the callbacks and, on an error, show
 * it and put the stored value back in the control. Closing hides the window; only the destructor
 * destroys it, and the font is freed after that.
 */
#include "internal/tray/settings_window_windows.h"

// Without winsock.h, which must not come before Asio's winsock2.h.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h:
#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "internal/base/wide.h"
#include "internal/tray/port_entry.h"
#include "internal/tray/resource_ids.h"
#include "internal/version/version.h"

namespace quillport::tray {
namespace {

// The client area in device-independent pixels, as the Qt window's: its width, and its height
// at the least (the services' lines make it taller).
constexpr int kWidth = 450;
// A minimum: layout returns to 200 when the lines shrink again.
constexpr int kHeight = 200;

// Child control ids; Save is IDOK, the command that Enter gives through IsDialogMessageW.
enum : int {
  // The ids come back in LOWORD(wparam) of WM_COMMAND and in idFrom of WM_NOTIFY. Starting at 100
  // keeps them clear of IDOK (1) and IDCANCEL (2), which handle treats as Save and Escape.
  kAutoStartLabelId = 100,
  kAutoStartId,
  kPortLabelId,
  kPortId,
  kLANLabelId,
  kLANId,
  kLinkId,
  kLinesId,
  kOpenLogId,
  kCopyDiagnosticsId,
  kSeparatorId,
  kStatusId,
  kVersionId,
};

// Plain text inside the link's markup; the address is added in createControls.
constexpr wchar_t kLinkText[] =
    L"Adjust settings in the QZX Console under Tools \u2192 Integrations.";

// No sizing border and no maximize box: the user cannot resize the window, so layout alone decides
// its height. WS_VISIBLE is left out too, which keeps the window hidden until ShowSettings.
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
// Lets dialog navigation such as Tab go into the window's child controls.
constexpr DWORD kWindowExStyle = WS_EX_CONTROLPARENT;

// The console's integrations page. The characters that would end the link's markup are
// percent-encoded; they have no place in an address anyway.
std::wstring integrationsURL(std::string console_url) {
  while (!console_url.empty() && console_url.back() == '/') console_url.pop_back();
  std::wstring url;
  for (wchar_t c : wide::FromUTF8(console_url + "/settings/integrations")) {
    if (c == L'"') {
      url += L"%22";
    } else if (c == L'<') {
      url += L"%3C";
    } else if (c == L'>') {
      url += L"%3E";
    } else {
      url += c;
    }
  }
  return url;
}

// Whether the clipboard's text is digits only (or empty): what a paste into the port may bring.
bool clipboardHoldsDigitsOnly(HWND owner) {
  // When another program holds the clipboard its text cannot be checked, so the paste is refused.
  if (!::OpenClipboard(owner)) return false;
  // Stays true when the clipboard has no text; the paste then goes through to the edit control,
  // which finds nothing to insert.
  bool digits = true;
  if (const HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* text = static_cast<const wchar_t*>(::GlobalLock(data))) {
      // One wrong character fails the whole text: "0001" passes, "00x1" does not, and no digits
      // are picked out of it.
      for (const wchar_t* c = text; *c != L'\0'; ++c) digits = digits && *c >= L'0' && *c <= L'9';
      ::GlobalUnlock(data);
    }
  }
  ::CloseClipboard();
  return digits;
}

// The port field's: ES_NUMBER refuses typed characters other than digits, not pasted ones.
LRESULT CALLBACK portProcedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id,
                               DWORD_PTR) {
  // Swallowing WM_PASTE here leaves the field and its selection as they were.
  if (message == WM_PASTE && !clipboardHoldsDigitsOnly(hwnd)) {
    ::MessageBeep(MB_ICONWARNING);
    return 0;
  }
  // The subclass has to be taken off before the control is gone; the message itself still travels
  // on below.
  if (message == WM_NCDESTROY) ::RemoveWindowSubclass(hwnd, portProcedure, id);
  return ::DefSubclassProc(hwnd, message, wparam, lparam);
}

// The focus rectangles stay shown whatever the last input was, as with the keyboard cues on in
// the system's settings (a window opened from the tray by a click starts with them hidden).
void showFocus(HWND window) {
  ::SendMessageW(window, WM_CHANGEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS), 0);
}

// A check box draws its focus rectangle around its text, and ours have none: the rectangle goes
// around the whole box instead, after the box has drawn itself.
LRESULT drawCheckBoxFocus(const NMCUSTOMDRAW& draw) {
  // The post-paint stage is only reported if it is asked for at the pre-paint stage.
  if (draw.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYPOSTPAINT;
  // Drawn only while the box has the focus and the window's state does not hide focus cues, which
  // showFocus clears.
  if (draw.dwDrawStage == CDDS_POSTPAINT && (draw.uItemState & CDIS_FOCUS) != 0 &&
      (::SendMessageW(draw.hdr.hwndFrom, WM_QUERYUISTATE, 0, 0) & UISF_HIDEFOCUS) == 0) {
    RECT frame = draw.rc;
    ::DrawFocusRect(draw.hdc, &frame);
  }
  return CDRF_DODEFAULT;
}

std::wstring windowText(HWND hwnd) {
  // One character more than the length, for the terminator that GetWindowTextW writes. For "Save"
  // the buffer is 5 long, 4 is returned, and the resize drops the terminator.
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(
      static_cast<std::size_t>(::GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

// The system's message font (the one of message boxes) at `dpi`.
HFONT messageFont(UINT dpi) {
  // The caller owns the returned font and must delete it. Null means that neither query worked or
  // the font could not be made; useDpi and layout then fall back to a stock font.
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  if (!::SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi)) {
    if (!::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
      return nullptr;
    }
    // The second query answers for the system's DPI, so the height is scaled to the wanted one:
    // -12 with a system DPI of 96 becomes -18 at 144.
    metrics.lfMessageFont.lfHeight = ::MulDiv(metrics.lfMessageFont.lfHeight, static_cast<int>(dpi),
                                              static_cast<int>(::GetDpiForSystem()));
  }
  return ::CreateFontIndirectW(&metrics.lfMessageFont);
}

// LR_SHARED leaves the icon to the system, so nobody here destroys it.
HICON loadIcon(int id, int size) {
  return static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id),
                                         IMAGE_ICON, size, size, LR_DEFAULTCOLOR | LR_SHARED));
}

void registerClass(WNDPROC procedure) {
  // The static initializer runs once per process, so further windows reuse the class, and the
  // procedure passed by later calls is ignored.
  static const bool registered = [procedure] {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = procedure;
    wc.hInstance = instance;
    // Null when the program has no such resource: the system's default icon.
    wc.hIcon = loadIcon(QUILLPORT_ICON_APP, ::GetSystemMetrics(SM_CXICON));
    wc.hIconSm = loadIcon(QUILLPORT_ICON_APP, ::GetSystemMetrics(SM_CXSMICON));
    wc.hCursor =
        ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));  // also without UNICODE
    wc.hbrBackground = ::GetSysColorBrush(COLOR_BTNFACE);
    wc.lpszClassName = kSettingsClass;
    return ::RegisterClassExW(&wc) != 0;
  }();
  (void)registered;
}

}  // namespace

// CreateWindowExW calls procedure before it returns, and WM_NCCREATE sets hwnd_ there. That is why
// its return value is not used and hwnd_ is tested instead.
SettingsWindow::SettingsWindow(general::Service& general, PortSetting port, LANSetting lan,
                               const std::string& console_url, HelpActions help)
    : general_(general),
      port_setting_(std::move(port)),
      lan_setting_(std::move(lan)),
      url_(integrationsURL(console_url)),
      help_(std::move(help)) {
  // The defaults read hwnd_ when they are called, not now, so they can be set before the window
  // exists.
  show_error_ = [this](const std::string& text) {
    ::MessageBoxW(hwnd_, wide::FromUTF8(text).c_str(), kErrorTitle, MB_OK | MB_ICONERROR);
  };
  open_link_ = [this](const std::wstring& url) {
    ::ShellExecuteW(hwnd_, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  };
  // A folder opened with "open" shows in Explorer.
  open_folder_ = [this](const std::wstring& folder) {
    ::ShellExecuteW(hwnd_, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  };

  // The link control's class has to be registered before createControls makes one.
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES | ICC_LINK_CLASS};
  ::InitCommonControlsEx(&icc);
  registerClass(&SettingsWindow::procedure);
  // Made at 96 DPI first; the window's own DPI is known once it exists.
  RECT frame{0, 0, kWidth, kHeight};
  ::AdjustWindowRectEx(&frame, kWindowStyle, FALSE, kWindowExStyle);
  ::CreateWindowExW(kWindowExStyle, kSettingsClass, kSettingsTitle, kWindowStyle, CW_USEDEFAULT,
                    CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top, nullptr,
                    nullptr, ::GetModuleHandleW(nullptr), this);
  // Without a window the object stays usable but idle: the status setters and ShowSettings return
  // early.
  if (hwnd_ == nullptr) return;
  createControls();
  showFocus(hwnd_);

  // The size is worked out again for the real DPI: at 144 the client area is 675 by 300 pixels.
  const UINT dpi = ::GetDpiForWindow(hwnd_);
  frame = RECT{0, 0, ::MulDiv(kWidth, static_cast<int>(dpi), 96),
               ::MulDiv(kHeight, static_cast<int>(dpi), 96)};
  ::AdjustWindowRectExForDpi(&frame, kWindowStyle, FALSE, kWindowExStyle, dpi);
  ::SetWindowPos(hwnd_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // Comes last because it sends the font to controls that must exist, and layout takes its width
  // from the client area just set.
  useDpi(dpi);
}

SettingsWindow::~SettingsWindow() {
  // Destroying the window sends it further messages, which still need this object. WM_NCDESTROY
  // clears hwnd_ on the way. As for any window, this must run on the thread that made it.
  if (hwnd_ != nullptr) ::DestroyWindow(hwnd_);
  // After the window, because its controls use the font until they are destroyed.
  if (font_ != nullptr) ::DeleteObject(font_);
}

// The order of creation is the Tab order, since layout moves the controls without changing their Z
// order: startup box, port, LAN box, link, log folder, diagnostics, Save. The stored values are
// read here once; showing the window again does not reload them.
void SettingsWindow::createControls() {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  // Controls start at zero size and get their place from layout. For a child window the menu
  // argument carries the control's id.
  const auto child = [&](DWORD ex_style, const wchar_t* cls, const wchar_t* text, DWORD style,
                         int id) {
    return ::CreateWindowExW(ex_style, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, hwnd_,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
  };
  // A check box's label notifies its clicks: a click on it is a click on the box.
  controls_.AutoStartLabel =
      child(0, WC_STATICW, L"Run on Startup", SS_LEFT | SS_NOPREFIX | SS_CENTERIMAGE | SS_NOTIFY,
            kAutoStartLabelId);
  // An automatic check box flips itself before it sends BN_CLICKED, so the click handlers read the
  // new state from it.
  controls_.AutoStart = child(0, WC_BUTTONW, L"", BS_AUTOCHECKBOX | WS_TABSTOP, kAutoStartId);
  ::SendMessageW(controls_.AutoStart, BM_SETCHECK,
                 general_.GetSettings().AutoStart ? BST_CHECKED : BST_UNCHECKED, 0);
  // No SS_NOTIFY, unlike the labels of the check boxes: a click on this one reports nothing.
  controls_.PortLabel = child(0, WC_STATICW, wide::FromUTF8(kPortLabel).c_str(),
                              SS_LEFT | SS_NOPREFIX | SS_CENTERIMAGE, kPortLabelId);
  // ES_NUMBER covers typing only; the subclass set next covers pasting.
  controls_.Port = child(WS_EX_CLIENTEDGE, WC_EDITW, std::to_wstring(port_setting_.Get()).c_str(),
                         ES_LEFT | ES_AUTOHSCROLL | ES_NUMBER | WS_TABSTOP, kPortId);
  ::SetWindowSubclass(controls_.Port, portProcedure, 0, 0);
  controls_.LANLabel = child(0, WC_STATICW, wide::FromUTF8(kLANLabel).c_str(),
                             SS_LEFT | SS_NOPREFIX | SS_CENTERIMAGE | SS_NOTIFY, kLANLabelId);
  controls_.LAN = child(0, WC_BUTTONW, L"", BS_AUTOCHECKBOX | WS_TABSTOP, kLANId);
  ::SendMessageW(controls_.LAN, BM_SETCHECK, lan_setting_.Get() ? BST_CHECKED : BST_UNCHECKED, 0);
  // The address sits between double quotes in the markup, hence the escaping in integrationsURL.
  const std::wstring markup = L"<a href=\"" + url_ + L"\">" + kLinkText + L"</a>";
  controls_.Link = child(0, WC_LINK, markup.c_str(), WS_TABSTOP | LWS_TRANSPARENT, kLinkId);
  // Reasons come from the system and from peers: no '&' mnemonics.
  controls_.Lines = child(0, WC_STATICW, L"", SS_LEFT | SS_NOPREFIX, kLinesId);
  controls_.OpenLog =
      child(0, WC_BUTTONW, L"Open log folder", BS_PUSHBUTTON | WS_TABSTOP, kOpenLogId);
  controls_.CopyDiagnostics =
      child(0, WC_BUTTONW, L"Copy diagnostics", BS_PUSHBUTTON | WS_TABSTOP, kCopyDiagnosticsId);
  // The default style only gives the look; Enter finds Save through the answer to DM_GETDEFID in
  // handle.
  controls_.Save = child(0, WC_BUTTONW, L"Save", BS_DEFPUSHBUTTON | WS_TABSTOP, IDOK);
  controls_.Separator = child(0, WC_STATICW, L"", SS_ETCHEDHORZ, kSeparatorId);
  // Site names come from the console: no '&' mnemonics, and an ellipsis when too long.
  // Empty until the indicator says what runs.
  controls_.Status =
      child(0, WC_STATICW, L"", SS_LEFTNOWORDWRAP | SS_NOPREFIX | SS_ENDELLIPSIS, kStatusId);
  controls_.Version = child(0, WC_STATICW, wide::FromUTF8("v" + version::Value).c_str(),
                            SS_RIGHT | SS_NOPREFIX, kVersionId);
}

// Takes over a new DPI: makes the font, hands it to every control and lays the window out again.
// Used at construction and whenever WM_DPICHANGED arrives.
void SettingsWindow::useDpi(UINT dpi) {
  dpi_ = dpi;
  HFONT old = font_;
  font_ = messageFont(dpi);
  // The stock font is not kept in font_, so it is never passed to DeleteObject.
  const HFONT font =
      font_ != nullptr ? font_ : static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
  for (HWND child : {controls_.AutoStartLabel, controls_.AutoStart, controls_.PortLabel,
                     controls_.Port, controls_.LANLabel, controls_.LAN, controls_.Link,
                     controls_.Lines, controls_.OpenLog, controls_.CopyDiagnostics, controls_.Save,
                     controls_.Separator, controls_.Status, controls_.Version}) {
    ::SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  }
  // Only now, when every control has the new font, may the old one go.
  if (old != nullptr) ::DeleteObject(old);
  layout();
}

// Top to bottom as the Qt window: the form, the link, the services' lines, the buttons (Save
// at the right), the separator, and the status bar with the status at the left and the version
// at the right. The window grows to what the lines need.
void SettingsWindow::layout() {
  // Sizes are written for 96 DPI and scaled here: px(6) is 6 at 96 and 9 at 144.
  const auto px = [this](int dip) { return ::MulDiv(dip, static_cast<int>(dpi_), 96); };
  RECT client{};
  ::GetClientRect(hwnd_, &client);
  const int width = client.right;

  // Text is measured with the controls' own font selected; the previous font goes back in before
  // the context is released.
  HDC dc = ::GetDC(hwnd_);
  const HGDIOBJ old_font = ::SelectObject(
      dc, font_ != nullptr ? static_cast<HGDIOBJ>(font_) : ::GetStockObject(DEFAULT_GUI_FONT));
  TEXTMETRICW metrics{};
  ::GetTextMetricsW(dc, &metrics);
  const auto text_width = [dc](const std::wstring& text) {
    SIZE size{};
    ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    return static_cast<int>(size.cx);
  };
  const int margin = px(9);
  const int line = metrics.tmHeight;
  // The widest label sets the column, so that the three fields start at the same x.
  const int label_width = std::max({text_width(windowText(controls_.AutoStartLabel)),
                                    text_width(windowText(controls_.PortLabel)),
                                    text_width(windowText(controls_.LANLabel))});
  // At least 75 units wide, or the text with 12 units on either side.
  const auto button_width = [&](HWND button) {
    return std::max(px(75), text_width(windowText(button)) + px(24));
  };
  const int open_width = button_width(controls_.OpenLog);
  const int copy_width = button_width(controls_.CopyDiagnostics);
  const int save_width = button_width(controls_.Save);
  const int version_width = text_width(windowText(controls_.Version));
  const int text_area = width - 2 * margin;
  // DT_CALCRECT draws nothing: it wraps the text at this width and puts the height needed in
  // bottom.
  RECT lines_rect{0, 0, text_area, 0};
  const std::wstring lines = windowText(controls_.Lines);
  ::DrawTextW(dc, lines.c_str(), static_cast<int>(lines.size()), &lines_rect,
              DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  // With no services' lines the label takes no height; only the gap after it remains.
  const int lines_height = lines.empty() ? 0 : static_cast<int>(lines_rect.bottom);
  ::SelectObject(dc, old_font);
  ::ReleaseDC(hwnd_, dc);

  // With a text height of 15 at 96 DPI a row is 23 high; with 13 it is the minimum of 21.
  const int row = std::max(px(21), line + px(8));
  const int field_x = margin + label_width + px(10);
  const auto place = [](HWND w, int x, int y, int cx, int cy) {
    ::SetWindowPos(w, nullptr, x, y, std::max(cx, 0), std::max(cy, 0),
                   SWP_NOZORDER | SWP_NOACTIVATE);
  };

  int y = margin;
  place(controls_.AutoStartLabel, margin, y, label_width, row);
  place(controls_.AutoStart, field_x, y, row, row);
  y += row + px(6);
  place(controls_.PortLabel, margin, y, label_width, row);
  place(controls_.Port, field_x, y, width - margin - field_x, row);
  y += row + px(6);
  place(controls_.LANLabel, margin, y, label_width, row);
  place(controls_.LAN, field_x, y, row, row);
  y += row + px(6);
  // LM_GETIDEALSIZE of the SDK: the height of the text wrapped at that width.
  SIZE ideal{};
  const auto ideal_link = static_cast<int>(::SendMessageW(controls_.Link, LM_GETIDEALHEIGHT,
                                                          static_cast<WPARAM>(text_area),
                                                          reinterpret_cast<LPARAM>(&ideal)));
  // Two lines are assumed when the control gives no height.
  const int link_height = ideal_link > 0 ? ideal_link : 2 * line;
  place(controls_.Link, margin, y, text_area, link_height);
  y += link_height + px(6);
  place(controls_.Lines, margin, y, text_area, lines_height);
  y += lines_height + px(6);

  // The buttons and the status bar from the bottom up, in a window tall enough for all.
  const int button_height = std::max(px(23), line + px(10));
  // What the part below y needs: the buttons, the margin under them, the separator (2 real pixels,
  // not scaled), the status line and the gaps. With a text height of 15 at 96 DPI that is 9 + 25 +
  // 2 + 2 + 2 + 15 + 4 = 59.
  const int status_bar = margin + button_height + px(2) + 2 + px(2) + line + px(4);
  // If y is 130, 130 + 59 = 189 stays under the minimum and the height is 200; if y is 160 the
  // window becomes 219 high.
  const int height = std::max(px(kHeight), y + status_bar);
  // Works both ways, growing and shrinking, with the top left corner fixed. handle does nothing of
  // its own on WM_SIZE, so resizing here does not start another layout.
  if (height != client.bottom) {
    RECT frame{0, 0, width, height};
    ::AdjustWindowRectExForDpi(&frame, kWindowStyle, FALSE, kWindowExStyle, dpi_);
    ::SetWindowPos(hwnd_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // Counted up from the bottom edge, so any spare height ends up between the services' lines and
  // the buttons.
  const int status_y = height - px(4) - line;
  const int separator_y = status_y - px(2) - 2;
  place(controls_.Separator, 0, separator_y, width, 2);
  const int version_x = width - px(6) - version_width;
  place(controls_.Version, version_x, status_y, version_width, line);
  // The status gets what the version leaves, ending 12 units before it; longer text is cut with an
  // ellipsis.
  place(controls_.Status, px(6), status_y, version_x - px(12) - px(6), line);

  const int buttons_y = separator_y - margin - button_height;
  place(controls_.OpenLog, margin, buttons_y, open_width, button_height);
  place(controls_.CopyDiagnostics, margin + open_width + px(6), buttons_y, copy_width,
        button_height);
  place(controls_.Save, width - margin - save_width, buttons_y, save_width, button_height);
}

// The status keeps its one line whatever the text, so no new layout is needed. It is repainted at
// once instead of waiting for the message loop.
void SettingsWindow::SetStatusText(const std::string& text) {
  if (controls_.Status == nullptr) return;
  ::SetWindowTextW(controls_.Status, wide::FromUTF8(text).c_str());
  ::RedrawWindow(controls_.Status, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
}

// More or fewer lines change the window's height and move the controls below, hence the layout and
// the repaint of the whole window.
void SettingsWindow::SetStatusLines(const std::string& text) {
  if (controls_.Lines == nullptr) return;
  ::SetWindowTextW(controls_.Lines, wide::FromUTF8(text).c_str());
  layout();
  ::RedrawWindow(hwnd_, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
}

void SettingsWindow::ShowSettings() {
  if (hwnd_ == nullptr) return;
  // Centred before it is shown, so it does not appear elsewhere first. A minimized window still
  // counts as visible: it is restored where it was.
  if (!::IsWindowVisible(hwnd_)) centreOnPointerMonitor();
  showFocus(hwnd_);
  ::ShowWindow(hwnd_, ::IsIconic(hwnd_) ? SW_RESTORE : SW_SHOW);
  ::SetForegroundWindow(hwnd_);
}

void SettingsWindow::centreOnPointerMonitor() {
  POINT pointer{};
  ::GetCursorPos(&pointer);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  // If the monitor cannot be queried, the window stays where it is.
  if (!::GetMonitorInfoW(::MonitorFromPoint(pointer, MONITOR_DEFAULTTONEAREST), &monitor)) return;
  const RECT& area = monitor.rcWork;
  // Reads the frame afresh on each call, as the second call must use the new size. On a work area
  // from 1920 to 3840 a frame 466 wide goes to x = (5760 - 466) / 2 = 2647.
  const auto centre = [&] {
    RECT frame{};
    ::GetWindowRect(hwnd_, &frame);
    ::SetWindowPos(hwnd_, nullptr, (area.left + area.right - (frame.right - frame.left)) / 2,
                   (area.top + area.bottom - (frame.bottom - frame.top)) / 2, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  };
  const UINT dpi = dpi_;
  centre();
  // On a monitor of another DPI the move resized the window (WM_DPICHANGED): once more.
  if (dpi_ != dpi) centre();
}

LRESULT CALLBACK SettingsWindow::procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    // The last argument of CreateWindowExW, the object itself, arrives here and is stored with the
    // window for all later messages.
    auto* self =
        static_cast<SettingsWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    self->hwnd_ = hwnd;
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<SettingsWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Some messages come before WM_NCCREATE, and the pointer is cleared at WM_NCDESTROY; without an
  // object the system's default handling applies.
  if (self == nullptr) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  return self->handle(hwnd, message, wparam, lparam);
}

// Cases that return have dealt with the message; those that break leave it to DefWindowProcW.
LRESULT SettingsWindow::handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
      // Both a click on Save and Enter arrive as this command.
      if (LOWORD(wparam) == IDOK && HIWORD(wparam) == BN_CLICKED) {
        onSave();
        return 0;
      }
      // Sent on as WM_CLOSE, so Escape and the close button take the same way and nothing is
      // saved.
      if (LOWORD(wparam) == IDCANCEL) {  // Escape, through IsDialogMessageW
        ::SendMessageW(hwnd_, WM_CLOSE, 0, 0);
        return 0;
      }
      // A quick second click on a label arrives as a double click and has to count, or two fast
      // clicks would toggle the box only once. BM_CLICK makes the box flip and send its own
      // BN_CLICKED, so the saving happens in the cases below.
      if ((HIWORD(wparam) == STN_CLICKED || HIWORD(wparam) == STN_DBLCLK) &&
          (LOWORD(wparam) == kAutoStartLabelId || LOWORD(wparam) == kLANLabelId)) {
        ::SendMessageW(LOWORD(wparam) == kAutoStartLabelId ? controls_.AutoStart : controls_.LAN,
                       BM_CLICK, 0, 0);
        return 0;
      }
      if (LOWORD(wparam) == kAutoStartId && HIWORD(wparam) == BN_CLICKED) {
        onAutoStartClicked();
        return 0;
      }
      if (LOWORD(wparam) == kLANId && HIWORD(wparam) == BN_CLICKED) {
        onLANClicked();
        return 0;
      }
      if (LOWORD(wparam) == kOpenLogId && HIWORD(wparam) == BN_CLICKED) {
        open_folder_(wide::FromUTF8(help_.log_folder));
        return 0;
      }
      if (LOWORD(wparam) == kCopyDiagnosticsId && HIWORD(wparam) == BN_CLICKED) {
        copyDiagnostics();
        return 0;
      }
      break;
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(lparam);
      // The mouse gives NM_CLICK, Enter on the focused link NM_RETURN.
      if (header->idFrom == kLinkId && (header->code == NM_CLICK || header->code == NM_RETURN)) {
        open_link_(url_);
        return 0;
      }
      if (header->code == NM_CUSTOMDRAW &&
          (header->hwndFrom == controls_.AutoStart || header->hwndFrom == controls_.LAN)) {
        return drawCheckBoxFocus(*reinterpret_cast<const NMCUSTOMDRAW*>(lparam));
      }
      break;
    }
    case DM_GETDEFID:  // asked by IsDialogMessageW for Enter
      // This is a plain window, not a system dialog, so it has to name its default button itself.
      return MAKELRESULT(IDOK, DC_HASDEFID);
    case WM_ACTIVATE:
      // As a dialog: the focus is kept while the window is inactive.
      if (LOWORD(wparam) == WA_INACTIVE) {
        // Only a control of this window is remembered; otherwise the earlier one is kept. Before
        // any has been remembered, activation puts the focus on the startup box.
        const HWND focus = ::GetFocus();
        if (focus != nullptr && ::IsChild(hwnd_, focus)) focus_ = focus;
      } else {
        ::SetFocus(focus_ != nullptr ? focus_ : controls_.AutoStart);
      }
      return 0;
    case WM_DPICHANGED: {
      const UINT dpi = HIWORD(wparam);
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      // Only the position is taken from the suggested rectangle. The size starts again from the
      // base size at the new DPI, and useDpi then lets layout add what the lines need.
      RECT frame{0, 0, ::MulDiv(kWidth, static_cast<int>(dpi), 96),
                 ::MulDiv(kHeight, static_cast<int>(dpi), 96)};
      ::AdjustWindowRectExForDpi(&frame, kWindowStyle, FALSE, kWindowExStyle, dpi);
      ::SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, frame.right - frame.left,
                     frame.bottom - frame.top, SWP_NOZORDER | SWP_NOACTIVATE);
      useDpi(dpi);
      return 0;
    }
    case WM_CLOSE:  // the window is made once: closing only hides it
      ::ShowWindow(hwnd_, SW_HIDE);
      return 0;
    case WM_NCDESTROY:
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      // Keeps the destructor from destroying the window a second time.
      hwnd_ = nullptr;
      break;
    default:
      break;
  }
  // Takes the parameter, since hwnd_ is already null when WM_NCDESTROY gets here.
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

// BN_CLICKED comes from the user only (BM_SETCHECK does not send it), so the revert below
// does not save again.
void SettingsWindow::onAutoStartClicked() {
  const bool checked = ::SendMessageW(controls_.AutoStart, BM_GETCHECK, 0, 0) == BST_CHECKED;
  if (Error err = general_.SaveSettings(general::Settings{checked})) {
    // The default dialog is modal, so the box is corrected after it is closed. It is set to what
    // the service now reports, not simply flipped back, because a failed save may still have
    // changed the startup state.
    showError(err.Message());
    ::SendMessageW(controls_.AutoStart, BM_SETCHECK,
                   general_.GetSettings().AutoStart ? BST_CHECKED : BST_UNCHECKED, 0);
    ::RedrawWindow(controls_.AutoStart, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  }
}

void SettingsWindow::onLANClicked() {
  const bool checked = ::SendMessageW(controls_.LAN, BM_GETCHECK, 0, 0) == BST_CHECKED;
  // As with the startup box, a refused save ends with the box showing the stored choice again.
  if (Error err = lan_setting_.Save(checked)) {
    showError(err.Message());
    ::SendMessageW(controls_.LAN, BM_SETCHECK, lan_setting_.Get() ? BST_CHECKED : BST_UNCHECKED, 0);
    ::RedrawWindow(controls_.LAN, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  }
}

// Text that is not a number stays as typed, for the user to correct. A number that is refused is
// replaced by the stored port: if 70000 is refused while 40001 is stored, the field reads 40001
// again. Success shows nothing.
void SettingsWindow::onSave() {
  const auto port = ParsePort(wide::ToUTF8(windowText(controls_.Port)));
  if (!port) {
    showError(kPortNotANumber);
    return;
  }
  if (Error err = port_setting_.Save(*port)) {
    showError(err.Message());
    ::SetWindowTextW(controls_.Port, std::to_wstring(port_setting_.Get()).c_str());
  }
}

void SettingsWindow::copyDiagnostics() {
  // Collected before the clipboard is opened, so that other programs are not locked out of it
  // meanwhile.
  const std::wstring text = wide::FromUTF8(help_.diagnostics());
  if (!::OpenClipboard(hwnd_)) {
    showError("The clipboard is in use by another program; try again");
    return;
  }
  ::EmptyClipboard();
  // The clipboard expects the terminator too: 3 characters take (3 + 1) * 2 = 8 bytes.
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  // The clipboard owns the memory once SetClipboardData takes it.
  HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (memory != nullptr) {
    if (void* to = ::GlobalLock(memory)) {
      std::memcpy(to, text.c_str(), bytes);
      ::GlobalUnlock(memory);
      // Null marks the handover, so the GlobalFree below runs only when the clipboard did not take
      // the memory.
      if (::SetClipboardData(CF_UNICODETEXT, memory) != nullptr) memory = nullptr;
    }
    if (memory != nullptr) ::GlobalFree(memory);
  }
  ::CloseClipboard();
}

// The single way to the error dialog, so replacing show_error_ catches every message of the
// window.
void SettingsWindow::showError(const std::string& text) { show_error_(text); }

}  // namespace quillport::tray
