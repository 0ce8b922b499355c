#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal/singleton/singleton.h"

namespace quillport::singleton {
namespace {

namespace fs = std::filesystem;

// The file name of a process's executable. Processes of other users hide their executable
// link; their command name (the first 15 bytes of the executable's file name) stands in.
std::string processImage(const fs::path& proc_dir, bool& truncated) {
  std::error_code ec;
  fs::path exe = fs::read_symlink(proc_dir / "exe", ec);
  if (!ec) {
    std::string name = exe.filename().string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    truncated = false;
    return name;
  }
  std::ifstream comm(proc_dir / "comm");
  std::string name;
  std::getline(comm, name);
  truncated = true;
  return name;
}

}  // namespace

// Every process whose executable has the file name `name`.
Result<std::vector<std::int64_t>> findByName(const std::string& name) {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return Error::New("list processes: " + ec.message());
  std::vector<std::int64_t> pids;
  // Incremented with an error code: the range-for would throw on a read error of /proc.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string dir = entry.path().filename().string();
    std::int64_t pid = 0;
    auto [end, err] = std::from_chars(dir.data(), dir.data() + dir.size(), pid);
    if (err != std::errc() || end != dir.data() + dir.size() || pid <= 0) continue;
    bool truncated = false;
    const std::string image = processImage(entry.path(), truncated);
    if (image.empty()) continue;  // a kernel thread, or a process that just ended
    if (truncated ? name.substr(0, 15) == image : name == image) pids.push_back(pid);
  }
  if (ec) return Error::New("list processes: " + ec.message());
  return pids;
}

Result<std::string> executablePath() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::New("executable path: " + ec.message());
  return path.string();
}

std::uint32_t currentPID() { return static_cast<std::uint32_t>(::getpid()); }

// No lock here: the process list decides, as it always has.
std::optional<bool> holdInstanceLock() { return std::nullopt; }

}  // namespace quillport::singleton
