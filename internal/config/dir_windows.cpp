#include <cstdlib>

#include "internal/base/wide.h"
#include "internal/config/dir.h"

namespace quillport::config {

// Read wide: the narrow environment holds the user's name in the ANSI code page, which cannot
// represent every name.
std::string appData() {
  const wchar_t* appdata = ::_wgetenv(L"APPDATA");
  return appdata != nullptr ? wide::ToUTF8(appdata) : "";
}

// Relative to the working directory.
std::filesystem::path fallbackDir() { return "Quillport"; }

}  // namespace quillport::config
