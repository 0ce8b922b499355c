#include "internal/net/endpoint.h"

namespace quillport::net {

boost::asio::ip::address Unmapped(const boost::asio::ip::address& address) {
  namespace ip = boost::asio::ip;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  const boost::asio::ip::address address = Unmapped(endpoint.address());
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

}  // namespace quillport::net
