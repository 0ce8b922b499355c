#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "internal/net/request.h"

namespace quillport::net {

// Why an upgrade request is refused: the HTTP status to answer and the reason to log.
struct Refusal {
  unsigned status = 0;
  std::string reason;
};

// Checks a WebSocket upgrade request in this order: Connection has "upgrade", Upgrade has
// "websocket", the method is GET, Sec-WebSocket-Version is 13, the origin rule, and a
// Sec-WebSocket-Key of 16 bytes in base64. Nullopt when the upgrade may go ahead.
std::optional<Refusal> CheckUpgrade(const Request& request, const OriginRule& rule);

// Whether the origin rule admits a request with this Origin header (nullopt: none) from `peer`.
bool OriginAllowed(const std::optional<std::string>& origin, const boost::asio::ip::address& peer,
                   const OriginRule& rule);

// 127.0.0.0/8, ::1, and IPv4-mapped loopback addresses.
bool IsLoopback(const boost::asio::ip::address& address);

// Whether a comma-separated header value lists `token` (without regard to case).
bool HasToken(std::string_view value, std::string_view token);

// Whether `key` is base64 text of exactly 16 bytes.
bool ValidKey(std::string_view key);

}  // namespace quillport::net
