// alert::Show as the system's message box: found by its title while it is up, it holds the
// message and an OK button, and either OK or closing it ends Show. Needs a display under Wine.

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/alert/alert.h"
#include "tests/support/support.h"

namespace quillport::alert {
namespace {

using namespace std::chrono_literals;

std::wstring windowText(HWND hwnd) {
  wchar_t text[512] = {};
  ::GetWindowTextW(hwnd, text, 512);
  return text;
}

struct Child {
  std::wstring cls;
  std::wstring text;
  HWND hwnd;
};

std::vector<Child> children(HWND parent) {
  std::vector<Child> found;
  ::EnumChildWindows(
      parent,
      [](HWND hwnd, LPARAM out) -> BOOL {
        wchar_t cls[64] = {};
        ::GetClassNameW(hwnd, cls, 64);
        reinterpret_cast<std::vector<Child>*>(out)->push_back({cls, windowText(hwnd), hwnd});
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// On another thread: waits for the visible message box titled "Quillport" and runs `act` on
// it; false when none came.
std::thread whenShown(std::atomic<bool>& shown, std::function<void(HWND)> act) {
  return std::thread([&shown, act] {
    HWND box = nullptr;
    if (!quillport::testing::WaitUntil(
            [&] {
              box = ::FindWindowW(L"#32770", L"Quillport");
              return box != nullptr && ::IsWindowVisible(box);
            },
            10s, 25ms)) {
      return;
    }
    shown = true;
    act(box);
  });
}

TEST(AlertTest, MessageAndOkButton) {
  std::atomic<bool> shown{false};
  bool has_message = false;
  bool has_ok = false;
  std::thread closer = whenShown(shown, [&](HWND box) {
    for (const Child& c : children(box)) {
      if (c.cls == L"Static" && c.text == L"Quillport is already running") has_message = true;
      if (c.cls == L"Button" && c.text == L"OK") has_ok = true;
    }
    ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  });
  const auto start = std::chrono::steady_clock::now();
  Show("Quillport", "Quillport is already running");  // returns only when OK ends it
  closer.join();
  EXPECT_TRUE(shown);
  EXPECT_TRUE(has_message);
  EXPECT_TRUE(has_ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(AlertTest, ClosingTheWindowReturns) {
  std::atomic<bool> shown{false};
  std::thread closer = whenShown(shown, [](HWND box) { ::PostMessageW(box, WM_CLOSE, 0, 0); });
  Show("Quillport", "Quillport is already running");
  closer.join();
  EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace quillport::alert
