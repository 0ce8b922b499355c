#include "internal/service/wsjtserver/wsjtx/drop_report.h"

#include <fmt/format.h>

#include "internal/net/endpoint.h"

namespace quillport::wsjtserver::wsjtx {
namespace {

namespace asio = boost::asio;

std::string senderText(const net::DatagramSocket::Endpoint& sender) {
  const asio::ip::address address = net::Unmapped(sender.address());
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), sender.port());
  return fmt::format("{}:{}", address.to_string(), sender.port());
}

}  // namespace

bool FromThisComputer(const net::DatagramSocket::Endpoint& sender) {
  return net::Unmapped(sender.address()).is_loopback();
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
