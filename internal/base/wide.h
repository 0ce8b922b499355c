#pragma once

// Windows only: conversions between the system's UTF-16 text and the UTF-8 text used
// everywhere else. They never throw; what cannot be converted becomes U+FFFD.

#include <string>
#include <string_view>

namespace quillport::wide {

std::string ToUTF8(std::wstring_view text);
std::wstring FromUTF8(std::string_view text);

}  // namespace quillport::wide
