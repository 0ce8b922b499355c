#pragma once

#include <string>
#include <string_view>

namespace quillport::net {

// The canonical form of a request path, as routers compare it: rooted, no empty, "." or ".."
// segments, and a trailing slash kept when the path had one ("" and "/a/./b//" become "/" and
// "/a/b/").
std::string CleanPath(std::string_view path);

}  // namespace quillport::net
