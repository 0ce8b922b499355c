#include "internal/service/wsjt/proto/testing/udp_peer.h"

#include <cstddef>

namespace quillport::proto::testing {
namespace {

// SO_EXCLUSIVEADDRUSE, which Asio does not name among its socket options.
class ExclusiveAddressUse {
 public:
  template <class Protocol>
  int level(const Protocol&) const {
    return SOL_SOCKET;
  }
  template <class Protocol>
  int name(const Protocol&) const {
    return SO_EXCLUSIVEADDRUSE;
  }
  template <class Protocol>
  const void* data(const Protocol&) const {
    return &on_;
  }
  template <class Protocol>
  std::size_t size(const Protocol&) const {
    return sizeof on_;
  }

 private:
  int on_ = 1;
};

}  // namespace

boost::asio::ip::udp::socket UnsharedUdpSocket(boost::asio::io_context& io, std::uint16_t port) {
  boost::asio::ip::udp::socket socket(io, boost::asio::ip::udp::v4());
  socket.set_option(ExclusiveAddressUse());
  socket.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), port));
  return socket;
}

}  // namespace quillport::proto::testing
