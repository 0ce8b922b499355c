/*
 * Rebuilds request paths from their meaningful segments, and checks that a location stays on this
 * host.
 */
#include "internal/net/path.h"

#include <vector>

namespace quillport::net {

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      // At the root there is nothing to pop, so "/../a" becomes "/a".
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string clean;
  for (std::string_view segment : segments) {
    clean += '/';
    clean += segment;
  }
  // Must precede path.back(), which an empty path lacks.
  if (clean.empty()) return "/";
  if (path.back() == '/') clean += '/';
  return clean;
}

bool IsSameHostPath(std::string_view location) {
  for (const char c : location) {
    // Without the cast, UTF-8 bytes would be negative where char is signed, and rejected.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return location.starts_with('/') && !location.starts_with("//") && !location.starts_with("/\\");
}

}  // namespace quillport::net
