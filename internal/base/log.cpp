#include "internal/base/log.h"

#include <chrono>
#include <ctime>
#include <mutex>

#include "internal/base/stderr.h"

namespace quillport::log {
namespace {

std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& captureSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// The "YYYY/MM/DD HH:MM:SS " prefix of the current second; called under sinkMutex(). Formatted
// once a second; the time zone is read once, not for every line.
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

}  // namespace

void Print(std::string_view message) {
  std::lock_guard lock(sinkMutex());
  // Reused for every line: no allocation once it has grown.
  static std::string line;
  line.assign(timestamp());
  line += message;
  if (line.back() != '\n') line += '\n';
  if (captureSink()) {
    captureSink()(line);
    return;
  }
  detail::WriteStandardError(line);
}

Capture::Capture(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(sinkMutex());
  captureSink() = std::move(sink);
}

Capture::~Capture() {
  std::lock_guard lock(sinkMutex());
  captureSink() = nullptr;
}

}  // namespace quillport::log
