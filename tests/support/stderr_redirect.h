#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quillport::testing {

// While alive, the process's standard error (the system's handle, which the log writes to)
// goes to a file of its own in `folder`. The log's queued lines are written first whenever it
// begins, ends or is read.
class StderrRedirect {
 public:
  explicit StderrRedirect(const std::filesystem::path& folder);
  ~StderrRedirect();
  StderrRedirect(const StderrRedirect&) = delete;
  StderrRedirect& operator=(const StderrRedirect&) = delete;

  // Everything written to standard error so far.
  std::string Text() const;

 private:
  std::filesystem::path path_;
  std::intptr_t saved_ = -1;  // the descriptor, or on Windows the HANDLE, it replaced
};

}  // namespace quillport::testing
