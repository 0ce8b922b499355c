#pragma once

#include <string>
#include <string_view>

namespace quillport {

// Double-quoted text with backslash escapes for quotes, backslashes and control characters;
// printable Unicode is kept and invalid UTF-8 bytes are written as \xHH.
std::string Quote(std::string_view text);

}  // namespace quillport
