#include "internal/base/log_file.h"

#include <string>
#include <system_error>
#include <utility>

namespace quillport::log {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The folder as the configuration makes it; the file is the user's own, since peers' texts
// appear in it.
constexpr fs::perms kFolderMode = fs::perms(0755);
constexpr fs::perms kFileMode = fs::perms(0600);

}  // namespace

RotatingFile::RotatingFile(fs::path folder, FileLimits limits)
    : folder_(std::move(folder)), path_(folder_ / "quillport.log"), limits_(limits) {}

Error RotatingFile::Append(std::string_view line) {
  if (!file_.IsOpen()) {
    if (failing_ && Clock::now() < retry_at_) return {};
    if (Error err = open()) return fail(err);
  }
  if (file_.Size() > 0 && file_.Size() + line.size() > limits_.file_bytes) {
    if (Error err = rotate()) return fail(err);
  }
  if (Error err = file_.Append(line)) return fail(err);
  failing_ = false;
  return {};
}

Error RotatingFile::open() {
  if (Error err = file::CreateFolders(folder_, kFolderMode)) return err;
  return file_.Open(path_, kFileMode);
}

// quillport.log becomes quillport.1.log, which becomes quillport.2.log, and so on; the oldest
// is replaced.
Error RotatingFile::rotate() {
  file_.Close();
  for (int n = limits_.older_files; n >= 1; --n) {
    const fs::path from = n == 1 ? path_ : older(n - 1);
    std::error_code ec;
    if (!fs::exists(from, ec)) continue;
    if (Error err = file::Rename(from, older(n))) return err;
  }
  return open();
}

fs::path RotatingFile::older(int n) const {
  return folder_ / ("quillport." + std::to_string(n) + ".log");
}

Error RotatingFile::fail(const Error& err) {
  file_.Close();
  retry_at_ = Clock::now() + limits_.retry_after;
  if (std::exchange(failing_, true)) return {};
  return err;
}

}  // namespace quillport::log
