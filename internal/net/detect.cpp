#include "internal/net/detect.h"

#include <array>

namespace quillport::net {
namespace {

constexpr std::array<std::string_view, 8> kMethods = {"OPTIONS", "GET",    "HEAD",  "POST",
                                                      "PUT",     "DELETE", "TRACE", "CONNECT"};

// 0: no; 1: could be, given more bytes; 2: yes.
int tlsMatch(std::string_view b) {
  if (b.empty()) return 1;
  if (static_cast<unsigned char>(b[0]) != 0x16) return 0;
  if (b.size() < 2) return 1;
  if (static_cast<unsigned char>(b[1]) != 0x03) return 0;
  if (b.size() < 3) return 1;
  return static_cast<unsigned char>(b[2]) <= 0x03 ? 2 : 0;
}

int httpMatch(std::string_view b) {
  int best = 0;
  for (std::string_view method : kMethods) {
    if (b.size() >= method.size()) {
      if (b.substr(0, method.size()) == method) return 2;
    } else if (method.substr(0, b.size()) == b) {
      best = 1;
    }
  }
  return best;
}

}  // namespace

Protocol Classify(std::string_view first_bytes, bool eof) {
  const int tls = tlsMatch(first_bytes);
  if (tls == 2) return Protocol::kTLS;
  const int http = httpMatch(first_bytes);
  if (http == 2) return Protocol::kHTTP;
  if ((tls == 1 || http == 1) && !eof) return Protocol::kNeedMore;
  return Protocol::kUnknown;
}

}  // namespace quillport::net
