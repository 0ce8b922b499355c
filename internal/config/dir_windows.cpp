#include "internal/config/dir.h"

namespace quillport::config {

// Relative to the working directory.
std::filesystem::path fallbackDir() { return "Quillport"; }

}  // namespace quillport::config
