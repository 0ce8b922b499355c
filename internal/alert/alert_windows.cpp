#include <windows.h>

#include "internal/alert/alert.h"
#include "internal/base/wide.h"

namespace quillport::alert {

// The system's message box: its OK button or its close button ends it. It runs its own message
// loop on the calling thread meanwhile and needs no window of ours.
void Show(const std::string& title, const std::string& message) {
  ::MessageBoxW(nullptr, wide::FromUTF8(message).c_str(), wide::FromUTF8(title).c_str(),
                MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
}

}  // namespace quillport::alert
