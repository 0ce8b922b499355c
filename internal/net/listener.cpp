#include "internal/net/listener.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "internal/net/platform.h"

namespace quillport::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Opens, binds and listens on `endpoint`; closes the acceptor again when a step fails.
boost::system::error_code listenOn(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec && detail::reuseAddressOnListen()) {
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec && acceptor.is_open()) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace

boost::system::error_code ListenOnEveryAddress(tcp::acceptor& acceptor, std::uint16_t port) {
  const boost::system::error_code ec = listenOn(acceptor, tcp::endpoint(tcp::v6(), port));
  // Another program on the port, or a port this program may not have, ends it here: IPv4
  // alone would fail the same way or serve the port beside that program.
  if (!ec || ec == asio::error::address_in_use || ec == asio::error::access_denied) return ec;
  return listenOn(acceptor, tcp::endpoint(tcp::v4(), port));
}

}  // namespace quillport::net
