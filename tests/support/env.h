#pragma once

#include <optional>
#include <string>

namespace quillport::testing::detail {

// Sets the process's environment variable `name`, or removes it when `value` is nullopt.
void SetEnv(const std::string& name, const std::optional<std::string>& value);

}  // namespace quillport::testing::detail
