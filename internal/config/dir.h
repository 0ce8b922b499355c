#pragma once

#include <filesystem>
#include <string>

namespace quillport::config {

// APPDATA as UTF-8 text; empty when unset.
std::string appData();

// The configuration folder when APPDATA is empty or unset.
std::filesystem::path fallbackDir();

}  // namespace quillport::config
