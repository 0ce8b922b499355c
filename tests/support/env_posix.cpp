#include <cstdlib>

#include "tests/support/env.h"
#include "tests/support/support.h"

namespace quillport::testing::detail {

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace quillport::testing::detail

namespace quillport::testing {

bool UnderWine() { return false; }

}  // namespace quillport::testing
