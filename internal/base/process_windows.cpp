#include <windows.h>

#include <fmt/format.h>

#include "internal/base/process.h"

namespace quillport::process {

// Windows sockets are not counted against an open-file limit.
void RaiseOpenFileLimit() {}

std::string SystemName() {
  // GetVersionEx answers what the manifest claims; ntdll's own call tells the truth.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const auto get_version =
      ntdll == nullptr ? nullptr
                       : reinterpret_cast<RtlGetVersionFn>(
                             reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
  if (get_version == nullptr || get_version(&info) != 0) return "Windows";
  return fmt::format("Windows {}.{}.{}", info.dwMajorVersion, info.dwMinorVersion,
                     info.dwBuildNumber);
}

}  // namespace quillport::process
