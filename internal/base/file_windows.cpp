#include <windows.h>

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

std::filesystem::path FromUTF8(std::string_view text) { return wide::FromUTF8(text); }

std::string ToUTF8(const std::filesystem::path& path) { return wide::ToUTF8(path.native()); }

}  // namespace quillport::file
