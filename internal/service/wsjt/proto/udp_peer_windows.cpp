#include "internal/service/wsjt/proto/udp_peer.h"

#include <boost/asio/detail/socket_option.hpp>

namespace quillport::proto::testing {

boost::asio::ip::udp::socket UnsharedUdpSocket(boost::asio::io_context& io, std::uint16_t port) {
  using ExclusiveAddressUse =
      boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  boost::asio::ip::udp::socket socket(io, boost::asio::ip::udp::v4());
  socket.set_option(ExclusiveAddressUse(true));
  socket.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), port));
  return socket;
}

}  // namespace quillport::proto::testing
