#include <windows.h>

#include <filesystem>
#include <system_error>

#include "internal/singleton/singleton.h"

namespace quillport::singleton {
namespace {

Error lastError(const std::string& what) {
  const std::error_code ec(static_cast<int>(::GetLastError()), std::system_category());
  return Error::New(what + ": " + ec.message());
}

// Runs `command_line` and returns what it wrote to standard output.
Result<std::string> runAndCapture(std::wstring command_line) {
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
  const BOOL started = ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &si, &pi);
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

std::wstring widen(const std::string& text) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

}  // namespace

Result<std::vector<std::int64_t>> findByName(const std::string& name) {
  // The filter argument holds spaces, so it is quoted on the command line.
  const std::wstring command_line =
      L"tasklist /FI \"IMAGENAME eq " + widen(imageName(name)) + L"\" /FO CSV /NH";
  auto output = runAndCapture(command_line);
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
  return std::filesystem::path(path).string();
}

std::uint32_t currentPID() { return ::GetCurrentProcessId(); }

}  // namespace quillport::singleton
