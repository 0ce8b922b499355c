/*
 * Decides whether an HTTP request may become a WebSocket. CheckUpgrade runs the checks in turn and
 * returns the first failure as a status and a reason; the helpers before it compare header text
 * and addresses. Nothing is kept between calls.
 */
#include "internal/net/upgrade.h"

#include <cctype>

namespace quillport::net {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 0x7f may have, hence the
    // casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The 6-bit value of a base64 digit, or -1 for other characters, '=' included: 'b' gives 27, '7'
// gives 59.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    // Without a comma, find gives npos and substr takes all that is left. For "keep-alive,
    // Upgrade" the first round compares "keep-alive", the second "Upgrade" after trimming its
    // space. Whole items are compared, so "upgrade2" does not match.
    if (equalFold(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The 22 digits hold 132 bits, 4 more than the 128 of the key. That leaves A, Q, g and w (0, 16,
// 32, 48) as possible last digits.
bool ValidKey(std::string_view key) {
  key = trim(key);
  // 16 bytes are 22 base64 digits and "==".
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (std::size_t i = 0; i < 22; ++i) {
    if (base64Value(key[i]) < 0) return false;
  }
  // The last digit carries 2 bits of data; the other 4 must be zero.
  return (base64Value(key[21]) & 0x0f) == 0;
}

bool IsLoopback(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  }
  return v6.is_loopback();
}

bool OriginAllowed(const std::optional<std::string>& origin, const boost::asio::ip::address& peer,
                   const OriginRule& rule) {
  // The peer's address matters only when there is no Origin header. One that is present must equal
  // a listed entry apart from case, so an empty list refuses it even from loopback.
  if (!origin) return !rule.no_origin_loopback_only || IsLoopback(peer);
  for (const std::string& allowed : rule.allowed_origins) {
    if (equalFold(*origin, allowed)) return true;
  }
  return false;
}

// The order decides the answer when several things are wrong: a POST without the upgrade token
// gets 400, not 405. A missing header counts as an empty value and fails its check.
std::optional<Refusal> CheckUpgrade(const Request& request, const OriginRule& rule) {
  if (!HasToken(request.Header("Connection").value_or(""), "upgrade")) {
    return Refusal{400, "websocket: 'upgrade' token not found in 'Connection' header"};
  }
  if (!HasToken(request.Header("Upgrade").value_or(""), "websocket")) {
    return Refusal{400, "websocket: 'websocket' token not found in 'Upgrade' header"};
  }
  if (request.Method() != "GET") {
    return Refusal{405, "websocket: upgrade request method is not GET"};
  }
  if (trim(request.Header("Sec-WebSocket-Version").value_or("")) != "13") {
    return Refusal{
        400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  }
  // Separate from the origin rule: with loopback_only set, an allowed origin does not help a
  // remote peer.
  if (rule.loopback_only && !IsLoopback(request.RemoteEndpoint().address())) {
    return Refusal{403, "websocket: request from a non-loopback address"};
  }
  const std::optional<std::string> origin = request.Header("Origin");
  if (!OriginAllowed(origin, request.RemoteEndpoint().address(), rule)) {
    // Without an origin, OriginAllowed fails only for a non-loopback peer, which is what the
    // second text says.
    return Refusal{403, origin ? "websocket: request origin not allowed"
                               : "websocket: request without origin from a non-loopback address"};
  }
  if (!ValidKey(request.Header("Sec-WebSocket-Key").value_or(""))) {
    return Refusal{400, "websocket: 'Sec-WebSocket-Key' header is missing or not valid"};
  }
  return std::nullopt;
}

}  // namespace quillport::net
