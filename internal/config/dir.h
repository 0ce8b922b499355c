#pragma once

#include <filesystem>

namespace quillport::config {

// The configuration folder when APPDATA is empty or unset.
std::filesystem::path fallbackDir();

}  // namespace quillport::config
