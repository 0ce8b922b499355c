#include "internal/net/platform.h"

namespace quillport::net::detail {

bool reuseAddressOnListen() { return true; }

bool systemClosedSocketError(const boost::system::error_code& /*ec*/) { return false; }

}  // namespace quillport::net::detail
