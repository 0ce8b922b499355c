#include "internal/service/wsjt/proto/testing/udp_peer.h"

namespace quillport::proto::testing {

// A socket that does not ask for address reuse is not shared here.
boost::asio::ip::udp::socket UnsharedUdpSocket(boost::asio::io_context& io, std::uint16_t port) {
  return boost::asio::ip::udp::socket(
      io, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), port));
}

}  // namespace quillport::proto::testing
