#include "internal/base/log.h"

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>

#include "internal/base/log_file.h"
#include "internal/base/recent_lines.h"
#include "internal/base/stderr.h"

namespace quillport::log {
namespace {

struct Sinks {
  std::mutex mu;
  std::function<void(std::string_view)> capture;
  std::unique_ptr<RotatingFile> file;
  RecentLines recent;
};

// Never destroyed: any thread may log while the program exits.
Sinks& sinks() {
  static Sinks& s = *new Sinks;
  return s;
}

// The "YYYY/MM/DD HH:MM:SS " prefix of the current second; called under the sinks' mutex.
// Formatted once a second; the time zone is read once, not for every line.
std::string_view timestamp() {
  static std::time_t formatted_second = -1;
  static char text[32];
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != formatted_second) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    formatted_second = now;
  }
  return text;
}

// Reused for every line: no allocation once it has grown.
std::string& stamped(std::string_view message) {
  static std::string line;
  line.assign(timestamp());
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

}  // namespace

void Print(std::string_view message) {
  Sinks& s = sinks();
  std::lock_guard lock(s.mu);
  const std::string& line = stamped(message);
  s.recent.Add(line);
  if (s.capture) {
    s.capture(line);
    return;
  }
  detail::WriteStandardError(line);
  if (!s.file) return;
  if (Error err = s.file->Append(line)) {
    const std::string& notice =
        stamped("Cannot write the log file, logging to standard error only: " + err.Message());
    s.recent.Add(notice);
    detail::WriteStandardError(notice);
  }
}

File::File(const std::filesystem::path& folder) {
  std::lock_guard lock(sinks().mu);
  sinks().file = std::make_unique<RotatingFile>(folder);
}

File::~File() {
  std::lock_guard lock(sinks().mu);
  sinks().file.reset();
}

std::filesystem::path FilePath() {
  std::lock_guard lock(sinks().mu);
  return sinks().file ? sinks().file->Path() : std::filesystem::path();
}

std::vector<std::string> Recent(std::size_t n) {
  std::lock_guard lock(sinks().mu);
  return sinks().recent.Last(n);
}

Capture::Capture(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(sinks().mu);
  sinks().capture = std::move(sink);
}

Capture::~Capture() {
  std::lock_guard lock(sinks().mu);
  sinks().capture = nullptr;
}

}  // namespace quillport::log
