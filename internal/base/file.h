#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quillport::file {

// A temporary file's name: ".tmp-" and `number` in decimal.
std::string TempName(std::uint64_t number);
// Whether `name` has the form TempName gives; no other file is ever taken for a temporary one.
bool IsTempName(std::string_view name);

// Removes the temporary files that a crash left in `dir` between WriteTemp and the rename that
// should have followed. Only regular files named as TempName names them; errors are ignored.
void RemoveTemps(const std::filesystem::path& dir);

// Writes `data` to a new file in `dir` with a TempName of a random number, created with `mode`
// (less the process's umask) and flushed to disk, and returns its path. On failure nothing is left
// behind.
Result<std::filesystem::path> WriteTemp(const std::filesystem::path& dir, std::string_view data,
                                        std::filesystem::perms mode);

// Replaces the whole content of `path` with `data` so that a crash or a full disk leaves
// either the old or the new content, never a part: a temporary file in the same folder is
// renamed over it. A new file gets `mode`; an existing file keeps the mode it had.
Error Replace(const std::filesystem::path& path, std::string_view data,
              std::filesystem::perms mode);

// Creates `dir` and any missing parents, each with `mode` (less the process's umask).
Error CreateFolders(const std::filesystem::path& dir, std::filesystem::perms mode);

// Takes every access by group and others away from an existing file; true when there was some
// to take. On Windows, where the user's own folder already keeps its files private, nothing.
Result<bool> RestrictToOwner(const std::filesystem::path& path);

// Renames `from` over `to`.
Error Rename(const std::filesystem::path& from, const std::filesystem::path& to);

// A file open for appending, written by one owner (never shared between threads).
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile() { Close(); }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens `path` for writing at its end, creating it with `mode` (less the process's umask)
  // when missing; closes any file open before.
  Error Open(const std::filesystem::path& path, std::filesystem::perms mode);
  // Writes `data` at the end with the system's own write: nothing is buffered here. When it
  // cannot be written whole (a full disk), what was written of it is cut off again.
  Error Append(std::string_view data);
  void Close();
  bool IsOpen() const { return native_ != -1; }
  // Bytes in the file: what it held when opened and what was appended since.
  std::uint64_t Size() const { return size_; }

 private:
  std::intptr_t native_ = -1;  // the descriptor, or on Windows the HANDLE; -1 when closed
  std::uint64_t size_ = 0;
  std::filesystem::path path_;
};

// The path named by UTF-8 `text`, and a path's text in UTF-8. Unlike the path's own
// conversions on Windows, these never throw: what cannot be converted becomes U+FFFD.
std::filesystem::path FromUTF8(std::string_view text);
std::string ToUTF8(const std::filesystem::path& path);

}  // namespace quillport::file
