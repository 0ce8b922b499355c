#include <windows.h>

#include "internal/base/wide.h"
#include "tests/support/env.h"
#include "tests/support/support.h"

namespace quillport::testing::detail {

// Both the C runtime's copy (getenv) and the system's (GetEnvironmentVariableW), which the
// program reads; an empty value removes the variable on Windows.
void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring wide_name = wide::FromUTF8(name);
  const std::wstring wide_value = value ? wide::FromUTF8(*value) : std::wstring();
  ::_wputenv_s(wide_name.c_str(), wide_value.c_str());
  ::SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr);
}

}  // namespace quillport::testing::detail

namespace quillport::testing {

bool UnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace quillport::testing
