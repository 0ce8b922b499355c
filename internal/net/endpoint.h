#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace quillport::net {

// "address:port" as logs show a peer: an IPv4-mapped address as IPv4, IPv6 in brackets.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace quillport::net
