#pragma once

#include <optional>
#include <string>

namespace quillport::general {

// The XDG autostart entry that starts `executable` without options; nullopt when the path
// cannot be written into an entry (a control character in it).
std::optional<std::string> desktopEntry(const std::string& executable);

}  // namespace quillport::general
