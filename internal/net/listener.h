#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <utility>

#include "internal/net/accept_backoff.h"
#include "internal/net/remote_quota.h"

namespace quillport::net {

// Opens `acceptor` on `port` of every local address: one IPv6 socket that takes IPv4 as well,
// or IPv4 alone where that socket cannot be had for any reason but the port itself (another
// program holds it, or it is not allowed). SO_REUSEADDR where it only lets a restart bind past
// old connections (POSIX), not where it would let another program take the port (Windows). On
// failure the acceptor is left closed.
boost::system::error_code ListenOnEveryAddress(boost::asio::ip::tcp::acceptor& acceptor,
                                               std::uint16_t port);

// Accepts on `acceptor` until it fails for good and returns that error (IsClosedSocket once
// the acceptor was closed). Each connection is accepted onto `next_executor()`, admitted into
// the program's quota for other computers (AdmitAccepted with `service`) and handed over with
// its ticket to `serve`, which must not wait. Errors that leave the listener working are
// waited out with AcceptBackoff, logged as "<retry_context>: <error>; retrying".
template <class NextExecutor, class Serve>
boost::asio::awaitable<boost::system::error_code> AcceptLoop(
    boost::asio::ip::tcp::acceptor& acceptor, NextExecutor next_executor, std::string retry_context,
    const char* service, Serve serve) {
  AcceptBackoff backoff(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(
        next_executor(), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec && TemporaryAcceptError(ec)) {
      co_await backoff.Wait(ec, retry_context);
      continue;
    }
    if (ec) co_return ec;
    backoff.Reset();
    RemoteQuota::Ticket quota;
    if (AdmitAccepted(socket, quota, service)) serve(std::move(socket), std::move(quota));
  }
}

}  // namespace quillport::net
