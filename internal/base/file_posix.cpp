#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "internal/base/file.h"

namespace quillport::file {
namespace {

Error errnoError(const std::string& op, const std::filesystem::path& path, int err) {
  return Error::New(op + " " + path.string() + ": " + std::strerror(err));
}

std::uint64_t randomNumber() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

}  // namespace

Result<std::filesystem::path> WriteTemp(const std::filesystem::path& dir, std::string_view data,
                                        std::filesystem::perms mode) {
  std::filesystem::path path;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    path = dir / TempName(randomNumber());
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0 && (errno != EEXIST || attempt > 100)) return errnoError("open", path, errno);
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return errnoError("write", path, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return errnoError("write", path, err);
  }
  return path;
}

Error Replace(const std::filesystem::path& path, std::string_view data,
              std::filesystem::perms mode) {
  auto temp = WriteTemp(path.parent_path().empty() ? "." : path.parent_path(), data, mode);
  if (!temp.ok()) return temp.error();
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0) {
    ::chmod(temp.value().c_str(), existing.st_mode & 07777);
  }
  if (Error err = Rename(temp.value(), path)) {
    ::unlink(temp.value().c_str());
    return err;
  }
  return {};
}

Error CreateFolders(const std::filesystem::path& dir, std::filesystem::perms mode) {
  std::filesystem::path partial;
  for (const auto& element : dir) {
    partial /= element;
    if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // already there
    return errnoError("mkdir", partial, err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

Result<bool> RestrictToOwner(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errnoError("stat", path, errno);
  if ((st.st_mode & 077) == 0) return false;
  if (::chmod(path.c_str(), st.st_mode & 07700) != 0) return errnoError("chmod", path, errno);
  return true;
}

Error Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errnoError("rename", to, errno);
  return {};
}

Error AppendFile::Open(const std::filesystem::path& path, std::filesystem::perms mode) {
  Close();
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return errnoError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return errnoError("stat", path, err);
  }
  native_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  path_ = path;
  return {};
}

Error AppendFile::Append(std::string_view data) {
  const int fd = static_cast<int>(native_);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      if (done > 0) (void)::ftruncate(fd, static_cast<off_t>(size_));
      return errnoError("write", path_, err);
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += done;
  return {};
}

void AppendFile::Close() {
  if (native_ != -1) ::close(static_cast<int>(native_));
  native_ = -1;
}

std::filesystem::path FromUTF8(std::string_view text) { return std::string(text); }

std::string ToUTF8(const std::filesystem::path& path) { return path.native(); }

}  // namespace quillport::file
