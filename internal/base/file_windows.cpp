#include <windows.h>

#include <algorithm>
#include <random>
#include <system_error>

#include "internal/base/file.h"
#include "internal/base/wide.h"

namespace quillport::file {
namespace {

Error lastError(const std::string& op, const std::filesystem::path& path) {
  const std::error_code ec(static_cast<int>(::GetLastError()), std::system_category());
  return Error::New(op + " " + ToUTF8(path) + ": " + ec.message());
}

}  // namespace

// Windows files carry no mode bits beyond read-only, so `mode` is not applied.
Result<std::filesystem::path> WriteTemp(const std::filesystem::path& dir, std::string_view data,
                                        std::filesystem::perms /*mode*/) {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  std::filesystem::path path;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; h == INVALID_HANDLE_VALUE; ++attempt) {
    path = dir / TempName(gen());
    h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
    if (h == INVALID_HANDLE_VALUE && (::GetLastError() != ERROR_FILE_EXISTS || attempt > 100)) {
      return lastError("open", path);
    }
  }
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < data.size()) {
    DWORD n = 0;
    ok = ::WriteFile(h, data.data() + done, static_cast<DWORD>(data.size() - done), &n, nullptr);
    done += n;
  }
  ok = ok && ::FlushFileBuffers(h);
  Error err = ok ? Error() : lastError("write", path);
  ::CloseHandle(h);
  if (err) ::DeleteFileW(path.c_str());
  if (err) return err;
  return path;
}

Error Replace(const std::filesystem::path& path, std::string_view data,
              std::filesystem::perms mode) {
  auto temp = WriteTemp(path.parent_path().empty() ? "." : path.parent_path(), data, mode);
  if (!temp.ok()) return temp.error();
  if (Error err = Rename(temp.value(), path)) {
    ::DeleteFileW(temp.value().c_str());
    return err;
  }
  return {};
}

Error CreateFolders(const std::filesystem::path& dir, std::filesystem::perms /*mode*/) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::New("mkdir " + ToUTF8(dir) + ": " + ec.message());
  return {};
}

Result<bool> RestrictToOwner(const std::filesystem::path& /*path*/) { return false; }

Error Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return lastError("rename", to);
  }
  return {};
}

// Readers may keep the file open, and it may be renamed under them.
Error AppendFile::Open(const std::filesystem::path& path, std::filesystem::perms /*mode*/) {
  Close();
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", path);
  LARGE_INTEGER end{};
  if (!::SetFilePointerEx(h, LARGE_INTEGER{}, &end, FILE_END)) {
    Error err = lastError("seek", path);
    ::CloseHandle(h);
    return err;
  }
  native_ = reinterpret_cast<std::intptr_t>(h);
  size_ = static_cast<std::uint64_t>(end.QuadPart);
  path_ = path;
  return {};
}

// One owner writes at the end it keeps: the pointer stays there, and a write that fails part way
// is cut off again.
Error AppendFile::Append(std::string_view data) {
  const HANDLE h = reinterpret_cast<HANDLE>(native_);
  const auto size = static_cast<DWORD>(std::min<std::size_t>(data.size(), MAXDWORD));
  DWORD written = 0;
  Error err;
  if (!::WriteFile(h, data.data(), size, &written, nullptr)) {
    err = lastError("write", path_);
  } else if (written != data.size()) {
    err = Error::New("write " + ToUTF8(path_) + ": short write");
  } else {
    size_ += written;
    return {};
  }
  LARGE_INTEGER keep{};
  keep.QuadPart = static_cast<LONGLONG>(size_);
  if (::SetFilePointerEx(h, keep, nullptr, FILE_BEGIN)) ::SetEndOfFile(h);
  return err;
}

void AppendFile::Close() {
  if (native_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
  native_ = -1;
}

std::filesystem::path FromUTF8(std::string_view text) { return wide::FromUTF8(text); }

std::string ToUTF8(const std::filesystem::path& path) { return wide::ToUTF8(path.native()); }

}  // namespace quillport::file
