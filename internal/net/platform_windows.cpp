#include <boost/system/system_category.hpp>

#include "internal/net/platform.h"

namespace quillport::net::detail {

bool reuseAddressOnListen() { return false; }

// Wine completes the operations pending on a socket closed from another thread with
// ERROR_HANDLES_CLOSED (676, not named in MinGW's headers) rather than ERROR_OPERATION_ABORTED.
bool systemClosedSocketError(const boost::system::error_code& ec) {
  constexpr int kHandlesClosed = 676;
  return ec.category() == boost::system::system_category() && ec.value() == kHandlesClosed;
}

}  // namespace quillport::net::detail
