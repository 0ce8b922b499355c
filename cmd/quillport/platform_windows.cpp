// Without winsock.h, which must not come before Asio's winsock2.h.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <openssl/crypto.h>

#include <cstdio>

#include "cmd/quillport/platform.h"
#include "internal/base/wide.h"

namespace quillport::entry {
namespace {

bool usableHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  ::SetLastError(NO_ERROR);
  return ::GetFileType(handle) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

// A GUI program gets no console. Started with standard error redirected, it has that handle
// and keeps it; started from a console without one, its log goes to that console (which does
// not wait for it). Nothing happens when there is no console to attach to: no new one is made.
void attachStandardError() {
  if (usableHandle(::GetStdHandle(STD_ERROR_HANDLE))) return;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  const HANDLE console =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  ::SetStdHandle(STD_ERROR_HANDLE, console);  // where the log writes
  // And the C runtime's stderr, for the command line's messages.
  FILE* stream = nullptr;
  if (::freopen_s(&stream, "CONOUT$", "w", stderr) == 0) std::setvbuf(stderr, nullptr, _IONBF, 0);
}

}  // namespace

// argv holds the arguments in the system's code page; the wide command line has them all.
std::vector<std::string> Arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide_args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide_args == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(wide::ToUTF8(wide_args[i]));
  ::LocalFree(wide_args);
  return args;
}

void PrepareLogging() { attachStandardError(); }

// A Windows GUI program always has its desktop: never called.
void ConfineTlsLibrary() {
  // Settles, once for the process, that no configuration is loaded: later requests to load
  // one (object-name lookups make them) find the question answered.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

void DrawOffScreen() {}

}  // namespace quillport::entry
