#include "internal/service/wsjtserver/wsjtx/drop_report.h"

#include <fmt/format.h>

namespace quillport::wsjtserver::wsjtx {
namespace {

namespace asio = boost::asio;

// An IPv4 sender of a dual-stack socket as plain IPv4.
asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::string senderText(const net::DatagramSocket::Endpoint& sender) {
  const asio::ip::address address = unmapped(sender.address());
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), sender.port());
  return fmt::format("{}:{}", address.to_string(), sender.port());
}

}  // namespace

bool FromThisComputer(const net::DatagramSocket::Endpoint& sender) {
  return unmapped(sender.address()).is_loopback();
}

std::optional<std::string> DropReport::Dropped(const net::DatagramSocket::Endpoint& sender,
                                               Clock::time_point now) {
  ++count_;
  if (last_line_ && now - *last_line_ < kInterval) return std::nullopt;
  last_line_ = now;
  const std::uint64_t count = count_;
  count_ = 0;
  return fmt::format(
      "WSJT-X listener: dropped {} datagram(s) from other computers, the last from {}; "
      "\"WSJT-X from Other Computers\" in the settings window lets them in",
      count, senderText(sender));
}

}  // namespace quillport::wsjtserver::wsjtx
