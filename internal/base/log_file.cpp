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

Error RotatingFile::Append(std::string_view lines) {
  if (!file_.IsOpen()) {
    if (failing_ && Clock::now() < retry_at_) return {};
    if (Error err = open()) return fail(err);
  }
  while (!lines.empty()) {
    const std::size_t fit = fitting(lines);
    if (fit == 0) {
      if (Error err = rotate()) return fail(err);
      continue;
    }
    if (Error err = file_.Append(lines.substr(0, fit))) return fail(err);
    lines.remove_prefix(fit);
  }
  failing_ = false;
  return {};
}

void RotatingFile::AppendOnCrash(std::string_view lines) {
  if (!file_.IsOpen() && (failing_ || open())) return;
  (void)file_.Append(lines);
}

// The whole lines at the front of `lines` that the file takes before it is rotated; at least
// one, however long, when the file is empty.
std::size_t RotatingFile::fitting(std::string_view lines) const {
  const std::uint64_t room =
      file_.Size() < limits_.file_bytes ? limits_.file_bytes - file_.Size() : 0;
  if (room >= lines.size()) return lines.size();
  const std::size_t last_end =
      room == 0 ? std::string_view::npos : lines.rfind('\n', static_cast<std::size_t>(room) - 1);
  if (last_end != std::string_view::npos) return last_end + 1;
  if (file_.Size() > 0) return 0;
  const std::size_t first_end = lines.find('\n');
  return first_end == std::string_view::npos ? lines.size() : first_end + 1;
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
