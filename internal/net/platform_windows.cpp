#include "internal/net/platform.h"

namespace quillport::net::detail {

bool reuseAddressOnListen() { return false; }

}  // namespace quillport::net::detail
