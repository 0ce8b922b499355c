// The Win32 tray's logic, with real (hidden) windows and menus: the tray menu as drawn, the
// indicator's hand-over of status reports to the GUI thread, the settings window's form and its
// Save and Run-on-Startup flows, and Run/Exit. Needs a window station with a display (Wine:
// an X display such as Xvfb, or the "null" graphics driver).

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h:
#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/app.h"
#include "internal/base/wide.h"
#include "internal/tray/indicator_windows.h"
#include "internal/tray/port_entry.h"
#include "internal/tray/resource_ids.h"
#include "internal/tray/settings_window_windows.h"
#include "internal/tray/status_text.h"
#include "internal/tray/testing/fake_lan_setting.h"
#include "internal/tray/tray.h"
#include "tests/support/support.h"

namespace quillport::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::wstring windowText(HWND hwnd) {
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(
      static_cast<std::size_t>(::GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

std::wstring className(HWND hwnd) {
  wchar_t name[256] = {};
  ::GetClassNameW(hwnd, name, 256);
  return name;
}

// Handles every message waiting for this thread.
void pumpMessages() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

// The items of a real menu: "---" for a separator, else the text with " (disabled)" when grayed.
std::vector<std::wstring> menuTexts(HMENU menu) {
  std::vector<std::wstring> texts;
  for (int i = 0; i < ::GetMenuItemCount(menu); ++i) {
    const UINT state = ::GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
    if (state & MF_SEPARATOR) {
      texts.push_back(L"---");
      continue;
    }
    wchar_t text[256] = {};
    ::GetMenuStringW(menu, static_cast<UINT>(i), text, 256, MF_BYPOSITION);
    texts.push_back(std::wstring(text) + ((state & MF_GRAYED) ? L" (disabled)" : L""));
  }
  return texts;
}

// The menu's items (menu_test.cpp) as a Win32 menu: texts in UTF-16, grayed where they cannot
// be chosen, each with its command as its id.
TEST(BuildMenuTest, EachItemWithItsTextStateAndCommand) {
  HMENU menu = BuildMenu(MenuItems("Ham & Eggs - 2 Clients"));
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menuTexts(menu), (std::vector<std::wstring>{L"Ham && Eggs - 2 Clients (disabled)",
                                                        L"---", L"Settings...", L"---", L"Quit"}));
  EXPECT_EQ(::GetMenuItemID(menu, 0), kMenuStatus);
  EXPECT_EQ(::GetMenuItemID(menu, 2), kMenuSettings);
  EXPECT_EQ(::GetMenuItemID(menu, 4), kMenuQuit);
  ::DestroyMenu(menu);

  menu = BuildMenu(MenuItems("Z\xC3\xBCrich - 1 Client"));
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menuTexts(menu).at(0), L"Z\u00FCrich - 1 Client (disabled)");
  ::DestroyMenu(menu);
}

// The board's lines while the server listens.
std::vector<status::Line> running() {
  status::Board board;
  board.Set(status::Topic::Server, status::Listening("Local server", 40001));
  return board.Lines();
}

// Records every step a report takes, with what the indicator held at that moment.
class RecordingView : public StatusView {
 public:
  explicit RecordingView(const Indicator* const* indicator) : indicator_(indicator) {}
  void SetStatusLabel(const std::string& text) override {
    record("label " + text + " / stored " + (*indicator_ ? (*indicator_)->Text() : "?"));
  }
  void SetTrayMenu(HMENU menu) override {
    menus.push_back(menu);
    record("menu " + wide::ToUTF8(menuTexts(menu).at(0)));
  }
  void SetTrayIcon(bool active) override { record(active ? "icon on" : "icon off"); }
  void SetStatusLines(const std::string& text) override {
    record("lines " + text.substr(0, text.find('\n')));
  }

  std::vector<std::string> steps;
  std::vector<HMENU> menus;
  bool off_gui_thread = false;

 private:
  void record(const std::string& step) {
    if (::GetCurrentThreadId() != gui_thread_) off_gui_thread = true;
    steps.push_back(step);
  }
  const Indicator* const* indicator_;
  DWORD gui_thread_ = ::GetCurrentThreadId();
};

// A message-only window that hands kStatusMessage to the indicator, as the tray window does,
// and counts those messages.
class StatusWindow {
 public:
  StatusWindow() {
    static const bool registered = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = procedure;
      wc.hInstance = ::GetModuleHandleW(nullptr);
      wc.lpszClassName = L"QuillportTestStatus";
      return ::RegisterClassExW(&wc) != 0;
    }();
    EXPECT_TRUE(registered);
    hwnd_ = ::CreateWindowExW(0, L"QuillportTestStatus", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              ::GetModuleHandleW(nullptr), nullptr);
    EXPECT_NE(hwnd_, nullptr);
    ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~StatusWindow() { ::DestroyWindow(hwnd_); }
  HWND Handle() const { return hwnd_; }

  Indicator* indicator = nullptr;
  int messages = 0;

 private:
  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<StatusWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr && message == kStatusMessage) {
      ++self->messages;
      if (self->indicator != nullptr) self->indicator->ApplyPending();
      return 0;
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }
  HWND hwnd_ = nullptr;
};

class IndicatorTest : public ::testing::Test {
 protected:
  const Indicator* indicator_ = nullptr;
  RecordingView view_{&indicator_};
  StatusWindow window_;
  int settings_shown_ = 0;
  int quits_ = 0;
};

TEST_F(IndicatorTest, StartsIdleThenAppliesEachReportInFourSteps) {
  {
    Indicator start(
        view_, window_.Handle(), [] {}, [] {}, running());
  }
  EXPECT_EQ(view_.steps,
            (std::vector<std::string>{"lines Local server: listening on port 40001",
                                      "label Quillport Server Running / stored ?",
                                      "menu Quillport Server Running (disabled)", "icon off"}));

  Indicator indicator(
      view_, window_.Handle(), [] {}, [] {}, running());
  indicator_ = &indicator;
  view_.steps.clear();
  indicator.Apply({"Hilltop", "FN31", 1, true});
  indicator.Apply({"", "", 0, false});
  EXPECT_EQ(view_.steps, (std::vector<std::string>{
                             "label Hilltop (FN31) - 1 Client / stored Hilltop (FN31) - 1 Client",
                             "menu Hilltop (FN31) - 1 Client (disabled)",
                             "icon on",
                             "label Quillport Server Running / stored Quillport Server Running",
                             "menu Quillport Server Running (disabled)",
                             "icon off",
                         }));
}

TEST_F(IndicatorTest, MenuIsRebuiltOnEveryReportAndItsItemsAct) {
  Indicator indicator(
      view_, window_.Handle(), [this] { ++settings_shown_; }, [this] { ++quits_; }, running());
  HMENU first = indicator.Menu();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(view_.menus.back(), first);
  EXPECT_EQ(menuTexts(first), (std::vector<std::wstring>{L"Quillport Server Running (disabled)",
                                                         L"---", L"Settings...", L"---", L"Quit"}));

  indicator.Apply({"Ham & Eggs", "FN31", 0, true});
  HMENU second = indicator.Menu();
  EXPECT_NE(second, first);
  EXPECT_FALSE(::IsMenu(first)) << "a menu that is not shown goes at once";
  EXPECT_EQ(view_.menus.back(), second);
  EXPECT_EQ(menuTexts(second),
            (std::vector<std::wstring>{L"Ham && Eggs (FN31) - 0 Clients (disabled)", L"---",
                                       L"Settings...", L"---", L"Quit"}));

  indicator.Choose(kMenuStatus);
  indicator.Choose(0);  // the menu was dismissed
  EXPECT_EQ(settings_shown_, 0);
  EXPECT_EQ(quits_, 0);
  indicator.Choose(kMenuSettings);
  EXPECT_EQ(settings_shown_, 1);
  indicator.Choose(kMenuQuit);
  EXPECT_EQ(quits_, 1);
}

TEST_F(IndicatorTest, AMenuOnScreenOutlivesTheReportsThatReplaceIt) {
  Indicator indicator(
      view_, window_.Handle(), [this] { ++settings_shown_; }, [this] { ++quits_; }, running());
  window_.indicator = &indicator;
  auto handler = indicator.Handler();
  HMENU shown = nullptr;
  indicator.RunMenu([&](HMENU menu) {
    shown = menu;
    // Reports arrive while the menu is open: the menu loop applies them.
    handler({"Hilltop", "FN31", 1, true});
    handler({"Hilltop", "FN31", 2, true});
    pumpMessages();
    EXPECT_NE(indicator.Menu(), menu);
    EXPECT_TRUE(::IsMenu(menu)) << "still on screen";
    EXPECT_EQ(menuTexts(indicator.Menu())[0], L"Hilltop (FN31) - 2 Clients (disabled)");
    return static_cast<UINT>(kMenuSettings);
  });
  EXPECT_FALSE(::IsMenu(shown)) << "gone once closed";
  EXPECT_TRUE(::IsMenu(indicator.Menu()));
  EXPECT_EQ(settings_shown_, 1);
  indicator.RunMenu([](HMENU) { return static_cast<UINT>(kMenuQuit); });
  EXPECT_EQ(quits_, 1);
}

TEST_F(IndicatorTest, HandlerQueuesReportsToTheGuiThreadInOrder) {
  Indicator indicator(
      view_, window_.Handle(), [] {}, [] {}, running());
  indicator_ = &indicator;
  window_.indicator = &indicator;
  view_.steps.clear();
  auto handler = indicator.Handler();

  // Several threads report one at a time, as the hub mutex makes them.
  std::mutex hub_mu;
  std::vector<std::int64_t> order;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::lock_guard lock(hub_mu);
        const std::int64_t n = t * 1000 + i;
        order.push_back(n);
        handler({"Site", "", n, true});
      }
    });
  }
  for (auto& th : threads) th.join();
  handler({"", "", 0, false});  // from the GUI thread itself: queued as well
  EXPECT_TRUE(view_.steps.empty()) << "the handler must not touch the view itself";

  pumpMessages();
  EXPECT_FALSE(view_.off_gui_thread);
  std::vector<std::string> labels;
  for (const std::string& step : view_.steps) {
    if (step.rfind("label ", 0) == 0) labels.push_back(step.substr(6, step.find(" / ") - 6));
  }
  std::vector<std::string> expected;
  for (std::int64_t n : order) expected.push_back(StatusText({"Site", "", n, true}));
  expected.push_back("Quillport Server Running");
  EXPECT_EQ(labels, expected);
  EXPECT_EQ(indicator.Text(), "Quillport Server Running");
}

// A burst far larger than a thread's message queue (10,000 by default) arrives whole: one
// message stands for every report that waits.
TEST_F(IndicatorTest, ABurstOfReportsNeedsFewMessages) {
  Indicator indicator(
      view_, window_.Handle(), [] {}, [] {}, running());
  window_.indicator = &indicator;
  auto handler = indicator.Handler();
  std::thread reporter([&] {
    for (int i = 1; i <= 30000; ++i) handler({"Site", "", i, true});
  });
  reporter.join();
  pumpMessages();
  EXPECT_EQ(window_.messages, 1);
  EXPECT_EQ(indicator.Text(), "Site - 30000 Clients");
  EXPECT_EQ(std::count(view_.steps.begin(), view_.steps.end(), "icon on"), 30000);
}

// A server that does not run is named in the label and the menu, over the session; board
// changes from other threads arrive with the same message as the session's reports.
TEST_F(IndicatorTest, AServerThatDoesNotRunIsNamedNeverShownRunning) {
  auto board = std::make_shared<status::Board>();
  board->Set(status::Topic::Server,
             {"Local server: not running: no certificate", "No certificate"});
  Indicator indicator(
      view_, window_.Handle(), [] {}, [] {}, board->Lines());
  window_.indicator = &indicator;
  EXPECT_EQ(indicator.Text(), "No certificate");
  EXPECT_EQ(menuTexts(indicator.Menu()).at(0), L"No certificate (disabled)");

  board->Watch(indicator.BoardWatcher(board));
  indicator.Handler()({"Hilltop", "FN31", 1, true});
  std::thread([&] {
    board->Set(status::Topic::Server, status::Listening("Local server", 40001));
  }).join();
  EXPECT_EQ(indicator.Text(), "No certificate") << "the watcher must not touch the view itself";
  view_.steps.clear();
  pumpMessages();
  EXPECT_EQ(window_.messages, 1);
  EXPECT_EQ(indicator.Text(), "Hilltop (FN31) - 1 Client");
  EXPECT_NE(std::find(view_.steps.begin(), view_.steps.end(),
                      "lines Local server: listening on port 40001"),
            view_.steps.end());

  board->Set(status::Topic::Server, {"Local server: not running: ...", "Port 40001 in use"});
  pumpMessages();
  EXPECT_EQ(indicator.Text(), "Port 40001 in use");
  EXPECT_EQ(view_.steps.back(), "menu Port 40001 in use (disabled)");
  board->Watch({});
  window_.indicator = nullptr;
}

TEST_F(IndicatorTest, ReportsAfterTheIndicatorIsGoneAreDropped) {
  std::function<void(const tci::Status&)> handler;
  {
    Indicator indicator(
        view_, window_.Handle(), [] {}, [] {}, running());
    window_.indicator = &indicator;
    handler = indicator.Handler();
    handler({"Hilltop", "FN31", 1, true});  // queued, never applied
    window_.indicator = nullptr;
  }
  view_.steps.clear();
  handler({"Hilltop", "FN31", 2, true});
  pumpMessages();
  EXPECT_TRUE(view_.steps.empty());
}

// The built-in icons of the test program's resources, as the program's: both load at the
// small and the large icon size.
TEST(IconsTest, TrayIconsLoadFromTheResources) {
  for (int id : {QUILLPORT_ICON_APP, QUILLPORT_ICON_ANTENNA, QUILLPORT_ICON_ANTENNA_OFF}) {
    for (int size : {16, 32, 48, 256}) {
      HICON icon = static_cast<HICON>(::LoadImageW(
          ::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON, size, size, 0));
      ASSERT_NE(icon, nullptr) << id << " at " << size;
      ICONINFO info{};
      ASSERT_TRUE(::GetIconInfo(icon, &info));
      BITMAP bitmap{};
      ::GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
      EXPECT_EQ(bitmap.bmWidth, size);
      EXPECT_EQ(bitmap.bmHeight, size);
      ::DeleteObject(info.hbmColor);
      ::DeleteObject(info.hbmMask);
      ::DestroyIcon(icon);
    }
  }
}

// A port store that pins down the window's logic.
struct FakePort {
  std::int64_t stored = 40001;
  std::vector<std::int64_t> saves;
  Error refuse;  // returned by Save when set, which then changes nothing

  PortSetting Setting() {
    return {[this] { return stored; },
            [this](std::int64_t port) {
              saves.push_back(port);
              if (refuse) return refuse;
              stored = port;
              return Error();
            }};
  }
};

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The Run key's "Quillport" value: whether it is there, and put back as it was afterwards.
class RunValue {
 public:
  RunValue() {
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key_) !=
        ERROR_SUCCESS) {
      ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                        nullptr, &key_, nullptr);
    }
    DWORD size = 0;
    if (::RegQueryValueExW(key_, L"Quillport", nullptr, &type_, nullptr, &size) == ERROR_SUCCESS) {
      saved_.emplace(size, '\0');
      ::RegQueryValueExW(key_, L"Quillport", nullptr, &type_,
                         reinterpret_cast<BYTE*>(saved_->data()), &size);
    }
    Remove();
  }
  ~RunValue() {
    Remove();
    if (saved_) {
      ::RegSetValueExW(key_, L"Quillport", 0, type_, reinterpret_cast<const BYTE*>(saved_->data()),
                       static_cast<DWORD>(saved_->size()));
    }
    ::RegCloseKey(key_);
  }
  bool Exists() const {
    return ::RegQueryValueExW(key_, L"Quillport", nullptr, nullptr, nullptr, nullptr) ==
           ERROR_SUCCESS;
  }
  void Set() {
    const wchar_t data[] = L"\"C:\\quillport.exe\"";
    ::RegSetValueExW(key_, L"Quillport", 0, REG_SZ, reinterpret_cast<const BYTE*>(data),
                     sizeof data);
  }
  void Remove() { ::RegDeleteValueW(key_, L"Quillport"); }

 private:
  HKEY key_ = nullptr;
  DWORD type_ = 0;
  std::optional<std::string> saved_;
};

class SettingsWindowTest : public ::testing::Test {
 protected:
  // With the error dialog recorded, unless `real_error_box`.
  std::unique_ptr<SettingsWindow> makeWindow(
      const std::string& console_url = "https://console.example/", bool real_error_box = false) {
    auto window = std::make_unique<SettingsWindow>(
        general_, port_.Setting(), lan_.Setting(), console_url,
        HelpActions{configFolder().string(), [] { return std::string("Quillport 0.7.0 \u2026"); }});
    if (!real_error_box) {
      window->SetErrorDialog([this](const std::string& text) { errors_.push_back(text); });
    }
    window->SetLinkOpener([this](const std::wstring& url) { opened_.push_back(url); });
    window->SetFolderOpener([this](const std::wstring& folder) { folders_.push_back(folder); });
    return window;
  }
  fs::path configFolder() const { return tmp_.path() / "appdata" / "Quillport"; }

  static void click(HWND button) { ::SendMessageW(button, BM_CLICK, 0, 0); }
  static bool checked(HWND box) { return ::SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED; }

  quillport::testing::TempDir tmp_;
  quillport::testing::ScopedEnv appdata_{"APPDATA", (tmp_.path() / "appdata").string()};
  RunValue run_value_;
  std::shared_ptr<config::Config> cfg_ = config::Load();
  general::Service general_{cfg_};
  FakePort port_;
  FakeLAN lan_;
  std::vector<std::string> errors_;
  std::vector<std::wstring> opened_;
  std::vector<std::wstring> folders_;
};

// Where a child is in its window's client area.
RECT childRect(HWND parent, HWND child) {
  RECT r{};
  ::GetWindowRect(child, &r);
  ::MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

TEST_F(SettingsWindowTest, Layout) {
  auto window = makeWindow();
  const HWND hwnd = window->Handle();
  ASSERT_NE(hwnd, nullptr);
  EXPECT_FALSE(::IsWindowVisible(hwnd)) << "made hidden";
  EXPECT_EQ(windowText(hwnd), L"QZX Quillport");
  EXPECT_EQ(className(hwnd), kSettingsClass);
  EXPECT_EQ(::FindWindowW(kSettingsClass, kSettingsTitle), hwnd);
  const int dpi = static_cast<int>(::GetDpiForWindow(hwnd));
  RECT client{};
  ::GetClientRect(hwnd, &client);
  EXPECT_EQ(client.right, ::MulDiv(450, dpi, 96));
  EXPECT_GE(client.bottom, ::MulDiv(200, dpi, 96));

  const SettingsWindow::Controls& c = window->Children();
  EXPECT_EQ(windowText(c.AutoStartLabel), L"Run on Startup");
  EXPECT_EQ(windowText(c.PortLabel), L"Quillport Port");
  EXPECT_EQ(className(c.AutoStart), L"Button");
  EXPECT_EQ(::GetWindowLongW(c.AutoStart, GWL_STYLE) & BS_TYPEMASK, BS_AUTOCHECKBOX);
  EXPECT_EQ(windowText(c.AutoStart), L"");
  EXPECT_FALSE(checked(c.AutoStart));
  EXPECT_EQ(className(c.Port), L"Edit");
  EXPECT_EQ(windowText(c.Port), L"40001");
  EXPECT_EQ(windowText(c.LANLabel), L"WSJT-X from Other Computers");
  EXPECT_EQ(::GetWindowLongW(c.LAN, GWL_STYLE) & BS_TYPEMASK, BS_AUTOCHECKBOX);
  EXPECT_EQ(windowText(c.LAN), L"");
  EXPECT_FALSE(checked(c.LAN)) << "off unless the operator allows other computers";
  EXPECT_EQ(className(c.Link), L"SysLink") << "Common Controls 6 from the manifest";
  EXPECT_EQ(windowText(c.Link),
            L"<a href=\"https://console.example/settings/integrations\">Adjust settings in the "
            L"QZX Console under Tools \u2192 Integrations.</a>");
  EXPECT_EQ(window->LinkURL(), L"https://console.example/settings/integrations");
  EXPECT_EQ(windowText(c.Save), L"Save");
  EXPECT_EQ(::GetDlgCtrlID(c.Save), IDOK);
  EXPECT_EQ(::GetWindowLongW(c.Save, GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON);
  EXPECT_EQ(::SendMessageW(hwnd, DM_GETDEFID, 0, 0), MAKELRESULT(IDOK, DC_HASDEFID));
  EXPECT_EQ(windowText(c.Status), L"") << "nothing reads as running before the indicator says so";
  EXPECT_TRUE(::GetWindowLongW(c.Status, GWL_STYLE) & SS_NOPREFIX);
  EXPECT_TRUE(::GetWindowLongW(c.Lines, GWL_STYLE) & SS_NOPREFIX);
  EXPECT_EQ(windowText(c.OpenLog), L"Open log folder");
  EXPECT_EQ(windowText(c.CopyDiagnostics), L"Copy diagnostics");
  EXPECT_EQ(windowText(c.Version), L"v0.7.0");
  EXPECT_EQ(::GetWindowLongW(c.Separator, GWL_STYLE) & SS_TYPEMASK, SS_ETCHEDHORZ);

  // The message font, not the bitmap SYSTEM font.
  for (HWND child : {c.AutoStartLabel, c.Port, c.Link, c.Save, c.Status, c.Version}) {
    const auto font = reinterpret_cast<HFONT>(::SendMessageW(child, WM_GETFONT, 0, 0));
    EXPECT_NE(font, nullptr);
    EXPECT_NE(font, static_cast<HFONT>(::GetStockObject(SYSTEM_FONT)));
    LOGFONTW logfont{};
    ::GetObjectW(font, sizeof logfont, &logfont);
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    ::SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0,
                                 static_cast<UINT>(dpi));
    EXPECT_EQ(std::wstring(logfont.lfFaceName), metrics.lfMessageFont.lfFaceName);
    EXPECT_EQ(logfont.lfHeight, metrics.lfMessageFont.lfHeight);
  }

  // Top to bottom: form, link, the services' lines, the buttons with Save at the right,
  // separator, then status left and version right. The fields line up after the labels.
  const RECT check = childRect(hwnd, c.AutoStart);
  const RECT port = childRect(hwnd, c.Port);
  const RECT link = childRect(hwnd, c.Link);
  const RECT save = childRect(hwnd, c.Save);
  const RECT separator = childRect(hwnd, c.Separator);
  const RECT status = childRect(hwnd, c.Status);
  const RECT version = childRect(hwnd, c.Version);
  const RECT port_label = childRect(hwnd, c.PortLabel);
  const RECT lan = childRect(hwnd, c.LAN);
  const int width = client.right;
  EXPECT_LT(check.bottom, port.bottom);
  EXPECT_EQ(check.left, port.left);
  EXPECT_GT(port.left, port_label.left);
  EXPECT_GT(port.right, width - ::MulDiv(30, dpi, 96));
  EXPECT_LE(port.bottom, lan.top);
  EXPECT_EQ(lan.left, port.left);
  EXPECT_LE(lan.bottom, link.top);
  EXPECT_GT(link.bottom - link.top, 0);
  const RECT open_log = childRect(hwnd, c.OpenLog);
  const RECT copy = childRect(hwnd, c.CopyDiagnostics);
  EXPECT_LE(link.bottom, save.top);
  EXPECT_EQ(open_log.top, save.top);
  EXPECT_LT(open_log.right, copy.left);
  EXPECT_LT(copy.right, save.left);
  // Sized to their texts, which are longer than the narrowest button.
  EXPECT_GT(open_log.right - open_log.left, ::MulDiv(75, dpi, 96));
  EXPECT_GT(copy.right - copy.left, ::MulDiv(75, dpi, 96));
  EXPECT_LT(save.bottom, separator.top);
  EXPECT_LT(separator.bottom, status.top + 1);
  EXPECT_GT(save.right, width - ::MulDiv(30, dpi, 96));
  EXPECT_LT(status.left, ::MulDiv(30, dpi, 96));
  EXPECT_GT(version.right, width - ::MulDiv(30, dpi, 96));
  EXPECT_LT(status.right, version.left);
  EXPECT_EQ(separator.left, 0);
  EXPECT_EQ(separator.right, width);
  EXPECT_LE(status.bottom, client.bottom);
}

TEST_F(SettingsWindowTest, TheLinkOpensTheIntegrationsPage) {
  auto window = makeWindow("https://console.example//");
  NMLINK link{};
  link.hdr.hwndFrom = window->Children().Link;
  link.hdr.idFrom = static_cast<UINT_PTR>(::GetDlgCtrlID(window->Children().Link));
  link.hdr.code = NM_CLICK;
  ::SendMessageW(window->Handle(), WM_NOTIFY, link.hdr.idFrom, reinterpret_cast<LPARAM>(&link));
  link.hdr.code = NM_RETURN;
  ::SendMessageW(window->Handle(), WM_NOTIFY, link.hdr.idFrom, reinterpret_cast<LPARAM>(&link));
  EXPECT_EQ(opened_,
            (std::vector<std::wstring>(2, L"https://console.example/settings/integrations")));

  // Characters that would break the link's markup are escaped.
  auto odd = makeWindow("https://console.example/a\"b<c>");
  EXPECT_EQ(odd->LinkURL(), L"https://console.example/a%22b%3Cc%3E/settings/integrations");
}

TEST_F(SettingsWindowTest, StatusTextShowsAsItIs) {
  auto window = makeWindow();
  window->SetStatusText("Ham & Eggs (FN31) - 1 Client");
  EXPECT_EQ(windowText(window->Children().Status), L"Ham & Eggs (FN31) - 1 Client");
  window->SetStatusText("Z\xC3\xBCrich - 2 Clients");
  EXPECT_EQ(windowText(window->Children().Status), L"Z\u00FCrich - 2 Clients");
}

TEST_F(SettingsWindowTest, TheLinesMakeTheWindowTallerAndTheButtonsHelp) {
  auto window = makeWindow();
  const HWND hwnd = window->Handle();
  const SettingsWindow::Controls& c = window->Children();
  RECT before{};
  ::GetClientRect(hwnd, &before);
  status::Board board;
  board.Set(status::Topic::Server, {"Local server: not running: no certificate & more", "x"});
  const std::string lines = StatusLines(board.Lines());
  window->SetStatusLines(lines);
  EXPECT_EQ(windowText(c.Lines), wide::FromUTF8(lines)) << "shown as it is";
  RECT after{};
  ::GetClientRect(hwnd, &after);
  EXPECT_GT(after.bottom, before.bottom) << "six lines need room";
  const RECT lines_rect = childRect(hwnd, c.Lines);
  EXPECT_GT(lines_rect.bottom - lines_rect.top, 0);
  EXPECT_LE(lines_rect.bottom, childRect(hwnd, c.Save).top);
  EXPECT_LE(childRect(hwnd, c.Status).bottom, after.bottom);

  click(c.OpenLog);
  EXPECT_EQ(folders_, std::vector<std::wstring>{configFolder().wstring()});
  click(c.CopyDiagnostics);
  ASSERT_TRUE(::OpenClipboard(hwnd));
  const HANDLE data = ::GetClipboardData(CF_UNICODETEXT);
  ASSERT_NE(data, nullptr);
  const auto* text = static_cast<const wchar_t*>(::GlobalLock(data));
  EXPECT_EQ(std::wstring(text), L"Quillport 0.7.0 \u2026");
  ::GlobalUnlock(data);
  ::CloseClipboard();
  EXPECT_TRUE(errors_.empty());
}

TEST_F(SettingsWindowTest, SaveFlows) {
  auto window = makeWindow();
  const HWND port = window->Children().Port;
  const HWND save = window->Children().Save;

  for (const wchar_t* text : {L"abc", L"", L"40001.0", L"99999999999999999999", L" 1"}) {
    ::SetWindowTextW(port, text);
    click(save);
    EXPECT_EQ(windowText(port), text) << "left as typed";
  }
  EXPECT_EQ(errors_, std::vector<std::string>(5, "Quillport Port must be a number"));
  EXPECT_TRUE(port_.saves.empty());

  // A refused port: the error, and the stored port back in the entry.
  errors_.clear();
  port_.refuse = ErrPortOutOfRange;
  ::SetWindowTextW(port, L"-3");
  click(save);
  EXPECT_EQ(errors_, std::vector<std::string>{"Quillport Port must be between 1 and 65535"});
  EXPECT_EQ(windowText(port), L"40001");

  // Success shows nothing and keeps the text as typed.
  errors_.clear();
  port_.refuse = Error();
  ::SetWindowTextW(port, L"+40002");
  click(save);
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(windowText(port), L"+40002");
  EXPECT_EQ(port_.saves, (std::vector<std::int64_t>{-3, 40002}));

  // Enter in the entry is Save, through the message loop's IsDialogMessageW.
  ::SetWindowTextW(port, L"40003");
  MSG enter{};
  enter.hwnd = port;
  enter.message = WM_KEYDOWN;
  enter.wParam = VK_RETURN;
  EXPECT_TRUE(::IsDialogMessageW(window->Handle(), &enter));
  EXPECT_EQ(port_.saves, (std::vector<std::int64_t>{-3, 40002, 40003}));
  EXPECT_EQ(port_.stored, 40003);
}

TEST_F(SettingsWindowTest, WSJTFromOtherComputersIsSavedAsClicked) {
  lan_.stored = true;
  auto window = makeWindow();
  const HWND box = window->Children().LAN;
  EXPECT_TRUE(checked(box));  // the box starts from the stored choice
  click(box);
  EXPECT_FALSE(lan_.stored);
  EXPECT_TRUE(errors_.empty());

  // A refused save: the error, and the box shows the choice in effect.
  lan_.refuse = Error::New("open config.json: Access is denied.");
  click(box);
  EXPECT_EQ(errors_, std::vector<std::string>{"open config.json: Access is denied."});
  EXPECT_FALSE(checked(box));
  EXPECT_FALSE(lan_.stored);
  EXPECT_FALSE(checked(window->Children().AutoStart));  // the other box is untouched
}

TEST_F(SettingsWindowTest, RunOnStartupFollowsTheRunKey) {
  auto window = makeWindow();
  const HWND box = window->Children().AutoStart;
  click(box);
  EXPECT_TRUE(errors_.empty());
  EXPECT_TRUE(checked(box));
  EXPECT_TRUE(run_value_.Exists());
  EXPECT_TRUE(cfg_->GetAutoStart());
  click(box);
  EXPECT_FALSE(checked(box));
  EXPECT_FALSE(run_value_.Exists());
  EXPECT_FALSE(cfg_->GetAutoStart());

  // The box starts from the registry, not from config.json.
  run_value_.Set();
  auto again = makeWindow();
  EXPECT_TRUE(checked(again->Children().AutoStart));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(SettingsWindowTest, RunOnStartupSaveErrorShowsTheRegistryState) {
  // The configuration folder cannot be made: a file stands in its place.
  fs::create_directories(configFolder().parent_path());
  quillport::testing::WriteFile(configFolder(), "");
  auto window = makeWindow();
  const HWND box = window->Children().AutoStart;

  // The value was written before the save failed: the box stays ticked.
  click(box);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_FALSE(errors_[0].empty());
  EXPECT_TRUE(checked(box));
  EXPECT_TRUE(run_value_.Exists());

  // Unticking removes the value, then the save fails again: the box shows it removed.
  click(box);
  EXPECT_EQ(errors_.size(), 2u);
  EXPECT_FALSE(checked(box));
  EXPECT_FALSE(run_value_.Exists());
}

TEST_F(SettingsWindowTest, CloseHidesAndSettingsShowsAgain) {
  auto window = makeWindow();
  const HWND hwnd = window->Handle();
  window->ShowSettings();
  EXPECT_TRUE(::IsWindowVisible(hwnd));
  ::SendMessageW(hwnd, WM_CLOSE, 0, 0);
  EXPECT_TRUE(::IsWindow(hwnd));
  EXPECT_FALSE(::IsWindowVisible(hwnd));
  window->ShowSettings();
  EXPECT_TRUE(::IsWindowVisible(hwnd));
  window->ShowSettings();  // already shown
  EXPECT_TRUE(::IsWindowVisible(hwnd));
  pumpMessages();
}

// The error box as the operator sees it: titled with the program's name, naming the field as
// its label does, owned by the window.
TEST_F(SettingsWindowTest, TheErrorBoxIsTitledQuillportAndNamesTheField) {
  auto window = makeWindow("https://console.example/", /*real_error_box=*/true);
  const SettingsWindow::Controls& c = window->Children();
  window->ShowSettings();
  std::atomic<bool> saved{false};
  std::vector<std::wstring> texts;
  HWND owner = nullptr;
  // The box is modal: read and closed from another thread.
  std::thread closer([&] {
    while (!saved) {
      const HWND box = ::FindWindowW(L"#32770", kErrorTitle);
      if (box == nullptr) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      owner = ::GetWindow(box, GW_OWNER);
      for (HWND child = ::GetWindow(box, GW_CHILD); child != nullptr;
           child = ::GetWindow(child, GW_HWNDNEXT)) {
        texts.push_back(windowText(child));
      }
      ::PostMessageW(box, WM_COMMAND, IDOK, 0);
      return;
    }
  });
  ::SetWindowTextW(c.Port, L"");
  click(c.Save);
  saved = true;
  closer.join();
  EXPECT_EQ(owner, window->Handle());
  EXPECT_NE(std::find(texts.begin(), texts.end(), L"Quillport Port must be a number"), texts.end())
      << "the box holds: " << wide::ToUTF8([&] {
           std::wstring all;
           for (const auto& t : texts) all += t + L" | ";
           return all;
         }());
  EXPECT_EQ(windowText(c.PortLabel) + L" must be a number", L"Quillport Port must be a number")
      << "named as the form names it";
}

// Puts `text` on the clipboard.
void setClipboard(HWND owner, const std::wstring& text) {
  ASSERT_TRUE(::OpenClipboard(owner));
  ::EmptyClipboard();
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
  std::memcpy(::GlobalLock(memory), text.c_str(), bytes);
  ::GlobalUnlock(memory);
  ::SetClipboardData(CF_UNICODETEXT, memory);
  ::CloseClipboard();
}

TEST_F(SettingsWindowTest, ThePortFieldTakesDigitsOnly) {
  auto window = makeWindow();
  const HWND port = window->Children().Port;
  const struct {
    const wchar_t* typed;
    const wchar_t* shown;
  } cases[] = {
      {L"40002", L"40002"},  {L"4a0b0c0d2", L"40002"}, {L"-3", L"3"},
      {L"+40002", L"40002"}, {L"4 0.0e02", L"40002"},  {L"abc", L""},
  };
  for (const auto& c : cases) {
    ::SetWindowTextW(port, L"");
    for (const wchar_t* ch = c.typed; *ch != L'\0'; ++ch) {
      ::SendMessageW(port, WM_CHAR, static_cast<WPARAM>(*ch), 1);
    }
    EXPECT_EQ(windowText(port), c.shown) << wide::ToUTF8(c.typed);
  }

  // Pasted text is held to the same rule, whole or not at all: by the menu's Paste (WM_PASTE)
  // and by Ctrl+V.
  for (const WPARAM ctrl_v : {WPARAM{0}, WPARAM{0x16}}) {
    ::SetWindowTextW(port, L"4");
    ::SendMessageW(port, EM_SETSEL, 1, 1);
    const auto paste = [&] {
      if (ctrl_v != 0) {
        ::SendMessageW(port, WM_CHAR, ctrl_v, 1);
      } else {
        ::SendMessageW(port, WM_PASTE, 0, 0);
      }
    };
    setClipboard(window->Handle(), L"00x1");
    paste();
    EXPECT_EQ(windowText(port), L"4") << "by Ctrl+V: " << (ctrl_v != 0);
    setClipboard(window->Handle(), L"0001");
    paste();
    EXPECT_EQ(windowText(port), L"40001") << "by Ctrl+V: " << (ctrl_v != 0);
  }
  EXPECT_TRUE(errors_.empty());
  EXPECT_TRUE(port_.saves.empty());
}

// Escape is the close button: from any control, the window hides and nothing is saved.
TEST_F(SettingsWindowTest, EscapeClosesWithoutSaving) {
  auto window = makeWindow();
  const HWND hwnd = window->Handle();
  const SettingsWindow::Controls& c = window->Children();
  for (HWND focus : {c.Port, c.AutoStart, c.LAN, c.Link, c.Save}) {
    window->ShowSettings();
    ASSERT_TRUE(::IsWindowVisible(hwnd));
    ::SetWindowTextW(c.Port, L"40002");
    ::SetFocus(focus);
    MSG escape{};
    escape.hwnd = focus;
    escape.message = WM_KEYDOWN;
    escape.wParam = VK_ESCAPE;
    EXPECT_TRUE(::IsDialogMessageW(hwnd, &escape));
    EXPECT_FALSE(::IsWindowVisible(hwnd)) << wide::ToUTF8(className(focus));
    EXPECT_TRUE(::IsWindow(hwnd));
  }
  EXPECT_TRUE(port_.saves.empty());
  EXPECT_FALSE(checked(c.AutoStart));
  EXPECT_FALSE(run_value_.Exists());
  EXPECT_FALSE(lan_.stored);
  EXPECT_TRUE(errors_.empty());
  pumpMessages();
}

// A click on a check box's label is a click on the box: it toggles and saves, and the box has
// the focus.
TEST_F(SettingsWindowTest, ALabelClickTogglesItsCheckBox) {
  auto window = makeWindow();
  const SettingsWindow::Controls& c = window->Children();
  window->ShowSettings();
  const auto clickOn = [](HWND label, UINT down) {
    ::SendMessageW(label, down, MK_LBUTTON, MAKELPARAM(2, 2));
    ::SendMessageW(label, WM_LBUTTONUP, 0, MAKELPARAM(2, 2));
  };

  clickOn(c.AutoStartLabel, WM_LBUTTONDOWN);
  EXPECT_TRUE(checked(c.AutoStart));
  EXPECT_TRUE(run_value_.Exists());
  EXPECT_EQ(::GetFocus(), c.AutoStart);
  clickOn(c.LANLabel, WM_LBUTTONDOWN);
  EXPECT_TRUE(checked(c.LAN));
  EXPECT_TRUE(lan_.stored);
  EXPECT_EQ(::GetFocus(), c.LAN);
  // A double click is two clicks.
  clickOn(c.LANLabel, WM_LBUTTONDOWN);
  clickOn(c.LANLabel, WM_LBUTTONDBLCLK);
  EXPECT_TRUE(checked(c.LAN));
  EXPECT_TRUE(lan_.stored);

  // The port's label is no button.
  clickOn(c.PortLabel, WM_LBUTTONDOWN);
  EXPECT_TRUE(checked(c.AutoStart));
  EXPECT_TRUE(checked(c.LAN));
  EXPECT_TRUE(errors_.empty());
  pumpMessages();
}

// What `control` draws (its client area, through WM_PRINTCLIENT), pixel by pixel.
std::vector<std::uint32_t> drawing(HWND control) {
  RECT r{};
  ::GetClientRect(control, &r);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = r.right;
  info.bmiHeader.biHeight = -r.bottom;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HDC dc = ::CreateCompatibleDC(nullptr);
  HBITMAP bitmap = ::CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  const HGDIOBJ old = ::SelectObject(dc, bitmap);
  ::SendMessageW(control, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc),
                 PRF_CLIENT | PRF_ERASEBKGND);
  ::GdiFlush();
  const auto* first = static_cast<const std::uint32_t*>(bits);
  std::vector<std::uint32_t> pixels(first, first + static_cast<std::size_t>(r.right) * r.bottom);
  ::SelectObject(dc, old);
  ::DeleteObject(bitmap);
  ::DeleteDC(dc);
  return pixels;
}

// Every control that takes the focus shows it, also when the window was opened by a click,
// which hides the focus of a window until a key is pressed.
TEST_F(SettingsWindowTest, TheFocusIsShownOnEveryControl) {
  auto window = makeWindow();
  const HWND hwnd = window->Handle();
  const SettingsWindow::Controls& c = window->Children();
  const std::vector<HWND> controls{c.AutoStart,       c.Port, c.LAN, c.Link, c.OpenLog,
                                   c.CopyDiagnostics, c.Save};
  for (int round = 0; round < 2; ++round) {
    // As a click leaves it.
    ::SendMessageW(hwnd, WM_CHANGEUISTATE, MAKEWPARAM(UIS_SET, UISF_HIDEFOCUS), 0);
    window->ShowSettings();
    for (HWND control : controls) {
      EXPECT_FALSE(::SendMessageW(control, WM_QUERYUISTATE, 0, 0) & UISF_HIDEFOCUS)
          << wide::ToUTF8(className(control)) << " in round " << round;
    }
    // Drawn: the check boxes (which have no text of their own to frame) and the buttons.
    for (HWND control : {c.AutoStart, c.LAN, c.OpenLog, c.CopyDiagnostics, c.Save}) {
      ::SetFocus(control == c.Save ? c.Port : c.Save);
      const auto without = drawing(control);
      ::SetFocus(control);
      ASSERT_EQ(::GetFocus(), control);
      EXPECT_TRUE(drawing(control) != without)
          << wide::ToUTF8(windowText(control)) << " (" << ::GetDlgCtrlID(control) << ")";
    }
    ::SendMessageW(hwnd, WM_CLOSE, 0, 0);
  }
  pumpMessages();
}

// The window opens centred on the monitor that holds the pointer, and stays where it is when
// asked to show while shown.
TEST_F(SettingsWindowTest, OpensCentredOnThePointersMonitor) {
  std::vector<RECT> areas;
  ::EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR monitor, HDC, LPRECT, LPARAM data) {
        MONITORINFO info{};
        info.cbSize = sizeof info;
        ::GetMonitorInfoW(monitor, &info);
        reinterpret_cast<std::vector<RECT>*>(data)->push_back(info.rcWork);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&areas));
  ASSERT_FALSE(areas.empty());
  auto window = makeWindow();
  const HWND hwnd = window->Handle();
  for (const RECT& area : areas) {
    ASSERT_TRUE(::SetCursorPos(area.left + 5, area.top + 5));
    window->ShowSettings();
    RECT frame{};
    ::GetWindowRect(hwnd, &frame);
    EXPECT_LE(std::abs((frame.left + frame.right) - (area.left + area.right)), 1);
    EXPECT_LE(std::abs((frame.top + frame.bottom) - (area.top + area.bottom)), 1);

    // Already shown: it stays where it is.
    ::SetCursorPos(area.right - 5, area.bottom - 5);
    window->ShowSettings();
    RECT again{};
    ::GetWindowRect(hwnd, &again);
    EXPECT_TRUE(::EqualRect(&again, &frame));
    ::SendMessageW(hwnd, WM_CLOSE, 0, 0);
  }
  pumpMessages();
}

// Run with the real application object (services not started): it builds the windows, shows
// the settings at launch when asked, and Exit from another thread ends its loop. Exit stays
// requested: a later Run returns at once. One test, as the request lasts for the process.
TEST(RunTest, ExitEndsTheLoopAndAnEarlierExitEndsRunAtOnce) {
  quillport::testing::TempDir tmp;
  quillport::testing::ScopedEnv appdata("APPDATA", (tmp.path() / "appdata").string());
  quillport::testing::LogRecorder log;
  auto application = app::App::New();

  std::atomic<bool> seen{false};
  std::atomic<bool> tray_seen{false};
  std::wstring port_text;
  std::thread exiter([&] {
    seen = quillport::testing::WaitUntil(
        [] {
          const HWND settings = ::FindWindowW(kSettingsClass, kSettingsTitle);
          return settings != nullptr && ::IsWindowVisible(settings);
        },
        20s, 50ms);
    if (seen) tray_seen = ::FindWindowW(L"QuillportTray", nullptr) != nullptr;
    tray::Exit();
  });
  const auto start = std::chrono::steady_clock::now();
  tray::Run(*application, true);
  exiter.join();
  EXPECT_TRUE(seen) << "the settings window shown at launch";
  EXPECT_TRUE(tray_seen);
  EXPECT_EQ(::FindWindowW(kSettingsClass, nullptr), nullptr) << "gone with Run";
  EXPECT_EQ(::FindWindowW(L"QuillportTray", nullptr), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);

  // Exit came before this Run's loop: it returns without waiting.
  const auto again = std::chrono::steady_clock::now();
  tray::Run(*application, false);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 5s);
  application->Quit();
}

}  // namespace
}  // namespace quillport::tray
