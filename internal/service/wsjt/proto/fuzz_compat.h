#pragma once

// Forced into every file of the clang-built fuzz target: clang before 17 cannot deduce the
// template arguments of an aggregate, which json::Field relies on.

#include "internal/base/json.h"

namespace quillport::json {

template <typename R, typename T>
Field(const char*, T R::*) -> Field<R, T>;

}  // namespace quillport::json
