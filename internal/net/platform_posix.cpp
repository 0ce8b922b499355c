#include "internal/net/platform.h"

namespace quillport::net::detail {

bool reuseAddressOnListen() { return true; }

}  // namespace quillport::net::detail
