/*
 * Keeps the run-at-login setting as a string value under the current user's Run key, holding the
 * executable's quoted path. Reading checks the value's presence and type but not its data, so a
 * value naming another program also counts as on.
 */
#include <windows.h>

#include <string>

#include "internal/service/general/os.h"

namespace quillport::general {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValueName[] = L"Quillport";

// The full path of the running executable; empty when it cannot be had.
std::wstring executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  while (path.size() <= 32768) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // On success n leaves out the terminating null; on truncation it equals the buffer size. With
    // 260 characters, a path of 259 fits, and a longer one leads to a retry with 520.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);  // truncated: try a larger buffer
  }
  return {};
}

}  // namespace

bool osEnabled() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return false;
  }
  DWORD type = 0;
  const LSTATUS status = ::RegQueryValueExW(key, kValueName, nullptr, &type, nullptr, nullptr);
  ::RegCloseKey(key);
  return status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ);
}

void osSet(bool enabled) {
  HKEY key = nullptr;
  // The Run key is opened, never created.
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
    return;
  }
  if (enabled) {
    const std::wstring path = executablePath();
    if (!path.empty()) {
      // The quotes keep a path with spaces together; the byte count below includes the terminating
      // null, as REG_SZ data requires.
      const std::wstring data = L"\"" + path + L"\"";
      ::RegSetValueExW(key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    }
  } else {
    ::RegDeleteValueW(key, kValueName);
  }
  ::RegCloseKey(key);
}

}  // namespace quillport::general
