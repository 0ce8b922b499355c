#pragma once

#include <string>
#include <string_view>

namespace quillport::net {

// The canonical form of a request path, as routers compare it: rooted, no empty, "." or ".."
// segments, and a trailing slash kept when the path had one ("" and "/a/./b//" become "/" and
// "/a/b/").
std::string CleanPath(std::string_view path);

// Whether a browser reads `location` as a path on this same host. Browsers take a backslash
// for "/" and drop tabs and line ends, so a backslash after the first "/" names another host.
bool IsSameHostPath(std::string_view location);

}  // namespace quillport::net
