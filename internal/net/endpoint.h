#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace quillport::net {

// An IPv4 peer of a dual-stack socket as its IPv4 address; any other address as it is.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& address);

// "address:port" as logs show a peer: an IPv4-mapped address as IPv4, IPv6 in brackets.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace quillport::net
