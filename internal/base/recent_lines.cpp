#include "internal/base/recent_lines.h"

#include <algorithm>

namespace quillport::log {

void RecentLines::Add(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  ring_[next_].assign(line);
  next_ = (next_ + 1) % kRecentLines;
  count_ = std::min(count_ + 1, kRecentLines);
}

std::vector<std::string> RecentLines::Last(std::size_t n) const {
  n = std::min(n, count_);
  std::vector<std::string> lines;
  lines.reserve(n);
  for (std::size_t i = n; i > 0; --i) {
    lines.push_back(ring_[(next_ + kRecentLines - i) % kRecentLines]);
  }
  return lines;
}

}  // namespace quillport::log
