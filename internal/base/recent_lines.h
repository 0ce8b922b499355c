#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillport::log {

inline constexpr std::size_t kRecentLines = 50;

// The last kRecentLines lines, kept in memory. Not thread-safe: the log calls it under its
// mutex.
class RecentLines {
 public:
  // Keeps `line` without its line end; no allocation once every slot has grown.
  void Add(std::string_view line);
  // The last `n` lines (at most kRecentLines), oldest first.
  std::vector<std::string> Last(std::size_t n) const;

 private:
  std::array<std::string, kRecentLines> ring_;
  std::size_t next_ = 0;   // the slot the next line goes to
  std::size_t count_ = 0;  // lines held, up to kRecentLines
};

}  // namespace quillport::log
