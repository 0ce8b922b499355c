#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace quillport::log {

// Writes one line "YYYY/MM/DD HH:MM:SS message" (local time) to standard error, adding a
// line end unless the message ends with one. Safe from any thread.
void Print(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// While alive, every line (with its time stamp and line end) goes to `sink` instead of
// standard error. Used by tests; one capture at a time.
class Capture {
 public:
  explicit Capture(std::function<void(std::string_view line)> sink);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
};

}  // namespace quillport::log
