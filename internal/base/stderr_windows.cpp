#include <windows.h>

#include "internal/base/stderr.h"

namespace quillport::log::detail {

// The C runtime buffers standard error when it is a file or a pipe; the handle is written
// directly instead.
void WriteStandardError(std::string_view text) {
  const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = text.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(text.size());
    if (!::WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

}  // namespace quillport::log::detail
