#include "internal/base/process.h"

namespace quillport::process {

// Windows sockets are not counted against an open-file limit.
void RaiseOpenFileLimit() {}

}  // namespace quillport::process
