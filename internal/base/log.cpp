#include "internal/base/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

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

// Called under sinkMutex(), which also guards std::localtime's shared buffer.
std::string timestamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", std::localtime(&now));
  return buf;
}

}  // namespace

void Print(std::string_view message) {
  std::lock_guard lock(sinkMutex());
  std::string line = timestamp();
  line += message;
  if (line.back() != '\n') line += '\n';
  if (captureSink()) {
    captureSink()(line);
    return;
  }
  // Standard error is unbuffered: one call, one write.
  std::fwrite(line.data(), 1, line.size(), stderr);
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
