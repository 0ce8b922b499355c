#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace quillport::net {

// How a read, write or accept on a connection that this side has closed is reported: "use of
// closed network connection", alone or wrapped. Recognised with Is, never by its text.
extern const Error ErrClosed;
// A listen refused because another socket holds the address; wrapped, it prints as the
// system's own text for it.
extern const Error ErrAddressInUse;

// Whether `ec` ended an operation on a socket (or acceptor) that this side closed.
bool IsClosedSocket(const boost::system::error_code& ec);

namespace detail {
// The error that ended a read; `code` and `reason` are those of the peer's close frame.
Error readError(const boost::system::error_code& ec, std::uint16_t code, std::string_view reason);
Error writeError(const boost::system::error_code& ec);
}  // namespace detail

}  // namespace quillport::net
