// Stands in for the system's tasklist.exe where it is only a stub (Wine's prints nothing):
// answers `tasklist /FI "IMAGENAME eq NAME" /FO CSV /NH` from a process snapshot, in the format
// of the real one. Installed into the test prefix's system folder.

#include <fcntl.h>
#include <io.h>
// windows.h before tlhelp32.h, which builds on it.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  ::_setmode(::_fileno(stdout), _O_BINARY);  // line ends as the real one writes them: \r\n
  std::wstring image;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::wstring filter = argv[i + 1];
    const std::wstring prefix = L"IMAGENAME eq ";
    if (::_wcsicmp(argv[i], L"/FI") == 0 &&
        ::_wcsnicmp(filter.c_str(), prefix.c_str(), prefix.size()) == 0) {
      image = filter.substr(prefix.size());
    }
  }
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 1;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool any = false;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (!image.empty() && ::_wcsicmp(entry.szExeFile, image.c_str()) != 0) continue;
    std::printf("\"%ls\",\"%lu\",\"Console\",\"1\",\"10,000 K\"\r\n", entry.szExeFile,
                static_cast<unsigned long>(entry.th32ProcessID));
    any = true;
  }
  ::CloseHandle(snapshot);
  if (!any) std::printf("INFO: No tasks are running which match the specified criteria.\r\n");
  return 0;
}
