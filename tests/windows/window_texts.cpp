// Prints the texts of the visible controls of each visible top-level window with a title, one a
// line in UTF-8, so that a script can tell what a program shows (under Wine, only top-level
// windows reach X); windows of the same title (alerts of several copies) are all read:
//
//   window_texts.exe "Quillport Setup"
//
// Ends with status 1 when no visible window has that title.

#include <windows.h>

#include <cstdio>
#include <cwchar>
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

struct Search {
  const wchar_t* title;
  int found = 0;
};

BOOL CALLBACK printIfTitled(HWND window, LPARAM search_ptr) {
  auto& search = *reinterpret_cast<Search*>(search_ptr);
  if (!::IsWindowVisible(window)) return TRUE;
  std::wstring title(::wcslen(search.title) + 2, L'\0');
  title.resize(static_cast<std::size_t>(
      ::GetWindowTextW(window, title.data(), static_cast<int>(title.size()))));
  if (title != search.title) return TRUE;
  ++search.found;
  ::EnumChildWindows(window, printText, 0);
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: window_texts TITLE\n");
    return 2;
  }
  Search search{argv[1]};
  ::EnumWindows(printIfTitled, reinterpret_cast<LPARAM>(&search));
  return search.found > 0 ? 0 : 1;
}
