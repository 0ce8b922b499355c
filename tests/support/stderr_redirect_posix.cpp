/*
 * Swaps descriptor 2 for a file with dup2 and keeps a duplicate of the old one to put back, so
 * redirects that overlap must end in reverse order.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "internal/base/log.h"
#include "tests/support/stderr_redirect.h"
#include "tests/support/support.h"

namespace quillport::testing {

StderrRedirect::StderrRedirect(const std::filesystem::path& folder) : path_(folder / "stderr.txt") {
  log::Flush();  // what was logged before goes where standard error went then
  std::fflush(stderr);
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path_.string());
  // The copy dup2 makes lacks close-on-exec, so a child started meanwhile writes to the file too.
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrRedirect::~StderrRedirect() {
  log::Flush();
  std::fflush(stderr);
  ::dup2(static_cast<int>(saved_), STDERR_FILENO);
  ::close(static_cast<int>(saved_));
}

std::string StderrRedirect::Text() const {
  log::Flush();
  return ReadFile(path_);
}

}  // namespace quillport::testing
