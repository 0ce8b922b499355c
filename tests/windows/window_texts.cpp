// Prints the texts of a top-level window's visible controls, one a line in UTF-8, so that a
// script can tell what a program shows (under Wine, only top-level windows reach X):
//
//   window_texts.exe "Quillport Setup"
//
// Ends with status 1 when no visible window has that title.

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

BOOL CALLBACK printText(HWND control, LPARAM) {
  if (!::IsWindowVisible(control)) return TRUE;
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(control)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(
      ::GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
  if (text.empty()) return TRUE;
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), utf8.data(), size,
                        nullptr, nullptr);
  std::printf("%s\n", utf8.c_str());
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: window_texts TITLE\n");
    return 2;
  }
  const HWND window = ::FindWindowW(nullptr, argv[1]);
  if (window == nullptr || !::IsWindowVisible(window)) return 1;
  ::EnumChildWindows(window, printText, 0);
  return 0;
}
