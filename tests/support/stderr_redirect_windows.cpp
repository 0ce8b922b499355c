/*
 * Swaps the process's standard error handle, so the file gets what is written through
 * GetStdHandle; the C runtime's own stderr is not moved.
 */
#include <windows.h>

#include <stdexcept>

#include "internal/base/log.h"
#include "tests/support/stderr_redirect.h"
#include "tests/support/support.h"

namespace quillport::testing {

StderrRedirect::StderrRedirect(const std::filesystem::path& folder) : path_(folder / "stderr.txt") {
  log::Flush();  // what was logged before goes where standard error went then
  // Sharing lets Text open the file for reading while this handle still has it open for writing.
  const HANDLE file =
      ::CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create stderr.txt");
  saved_ = reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_ERROR_HANDLE));
  ::SetStdHandle(STD_ERROR_HANDLE, file);
}

StderrRedirect::~StderrRedirect() {
  log::Flush();
  // The file's handle is kept nowhere else, so the slot must still hold it here.
  const HANDLE file = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(saved_));
  ::CloseHandle(file);
}

std::string StderrRedirect::Text() const {
  log::Flush();
  return ReadFile(path_);
}

}  // namespace quillport::testing
