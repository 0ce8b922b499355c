#include <windows.h>

#include <system_error>

#include "internal/base/wide.h"
#include "internal/singleton/singleton.h"

namespace quillport::singleton {
namespace {

Error lastError(const std::string& what) {
  const std::error_code ec(static_cast<int>(::GetLastError()), std::system_category());
  return Error::New(what + ": " + ec.message());
}

// The process lister in the system folder. Named by its full path, so that a tasklist.exe in
// the working directory or beside this program is never run in its place.
Result<std::wstring> listerPath() {
  std::wstring folder(MAX_PATH, L'\0');
  for (;;) {
    const UINT n = ::GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (n == 0) return lastError("exec: \"tasklist\"");
    if (n < folder.size()) {
      folder.resize(n);
      return folder + L"\\tasklist.exe";
    }
    folder.resize(n);  // too small: n is the size needed
  }
}

// Runs `program` with `command_line` and returns what it wrote to standard output.
Result<std::string> runAndCapture(const std::wstring& program, std::wstring command_line) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &sa, 0)) return lastError("exec: tasklist");
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = write_end;
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr,
                                        TRUE, 0, nullptr, nullptr, &si, &pi);
  ::CloseHandle(write_end);
  if (!started) {
    Error err = lastError("exec: \"tasklist\"");
    ::CloseHandle(read_end);
    return err;
  }

  std::string output;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) output.append(buf, n);
  ::CloseHandle(read_end);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD status = 0;
  ::GetExitCodeProcess(pi.hProcess, &status);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  if (status != 0) return Error::New("exit status " + std::to_string(status));
  return output;
}

}  // namespace

Result<std::vector<std::int64_t>> findByName(const std::string& name) {
  auto program = listerPath();
  if (!program.ok()) return program.error();
  // The filter argument holds spaces, and the program's path may, so both are quoted.
  const std::wstring command_line = L"\"" + program.value() + L"\" /FI \"IMAGENAME eq " +
                                    wide::FromUTF8(imageName(name)) + L"\" /FO CSV /NH";
  auto output = runAndCapture(program.value(), command_line);
  if (!output.ok()) return output.error();
  return parseProcessList(output.value());
}

Result<std::string> executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return lastError("executable path");
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return wide::ToUTF8(path);
}

std::uint32_t currentPID() { return ::GetCurrentProcessId(); }

std::optional<bool> holdInstanceLock() {
  // "Local\": one per user session. The handle stays open for the process's life; the system
  // lets the mutex go with the process, however it ends.
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, L"Local\\Quillport.Instance");
  if (mutex == nullptr) return std::nullopt;
  if (::GetLastError() != ERROR_ALREADY_EXISTS) return true;
  // Not kept open: a copy that only shows the alert must not keep the mutex alive.
  ::CloseHandle(mutex);
  return false;
}

}  // namespace quillport::singleton
