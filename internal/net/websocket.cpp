/*
 * Turns the error codes of sockets and of the WebSocket layer into this library's Error values, so
 * that the different codes for a closed socket all become ErrClosed.
 */
#include "internal/net/websocket.h"

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "internal/net/errors.h"
#include "internal/net/platform.h"

namespace quillport::net {

const Error ErrClosed = Error::New("use of closed network connection");
const Error ErrAddressInUse =
    Error::New(boost::system::error_code(boost::asio::error::address_in_use).message());

bool IsClosedSocket(const boost::system::error_code& ec) {
  // An operation pending when the socket closes ends with operation_aborted; one started
  // afterwards gets bad_descriptor.
  return ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor ||
         detail::systemClosedSocketError(ec);
}

namespace detail {

// The code and reason count only for a peer's close frame: 1001 with "bye" gives "websocket: close
// 1001: bye". Other failures read as they do for writes.
Error readError(const boost::system::error_code& ec, std::uint16_t code, std::string_view reason) {
  if (ec == boost::beast::websocket::error::closed) {
    if (reason.empty()) return Error::New(fmt::format("websocket: close {}", code));
    return Error::New(fmt::format("websocket: close {}: {}", code, reason));
  }
  return writeError(ec);
}

Error writeError(const boost::system::error_code& ec) {
  if (IsClosedSocket(ec)) return ErrClosed;
  return Error::New(ec.message());
}

}  // namespace detail
}  // namespace quillport::net
