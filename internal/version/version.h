#pragma once

#include <string>

namespace quillport::version {

// The program's version, from the built-in text resource with surrounding white space removed.
extern const std::string Value;

}  // namespace quillport::version
