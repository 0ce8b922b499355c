#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "internal/base/error.h"
#include "internal/base/file.h"

namespace quillport::log {

struct FileLimits {
  // A file is rotated before a line would take it past this size. Large enough for the last hour
  // of a busy session (about 6 KiB a second) in this file and the older ones.
  std::uint64_t file_bytes = 16 << 20;
  // Older files kept beside the current one, quillport.1.log the newest: 64 MiB in all.
  int older_files = 3;
  // After a failure the file is tried again at the first line this long after it.
  std::chrono::steady_clock::duration retry_after = std::chrono::minutes(1);
};

// quillport.log in a folder, rotated by size. Not thread-safe: the log calls it under its mutex.
class RotatingFile {
 public:
  explicit RotatingFile(std::filesystem::path folder, FileLimits limits = {});

  // Appends whole lines (line ends included), opening the file first when it is not open and
  // rotating it between lines. Returns the failure when the file has just begun to fail; while it
  // goes on failing, lines are dropped and nothing more is returned until a line is written again.
  Error Append(std::string_view lines);
  // Appends to the file as it is, without rotating or reporting: for a crash.
  void AppendOnCrash(std::string_view lines);
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::size_t fitting(std::string_view lines) const;
  Error open();
  Error rotate();
  std::filesystem::path older(int n) const;
  Error fail(const Error& err);

  std::filesystem::path folder_;
  std::filesystem::path path_;
  FileLimits limits_;
  file::AppendFile file_;
  bool failing_ = false;
  std::chrono::steady_clock::time_point retry_at_;
};

}  // namespace quillport::log
