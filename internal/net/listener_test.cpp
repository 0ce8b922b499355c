#include "internal/net/listener.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/net/endpoint.h"
#include "internal/net/errors.h"

namespace quillport::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Clients over IPv4 and IPv6 reach the one listener; closing it ends the loop with an error
// that the services take for their own close, not for a failure.
TEST(TcpListenerTest, ServesBothFamiliesAndEndsAsClosedOnceTheAcceptorCloses) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  ASSERT_FALSE(ListenOnEveryAddress(acceptor, 0));
  const std::uint16_t port = acceptor.local_endpoint().port();

  // Connected before the loop runs: they wait in the backlog.
  asio::io_context clients;
  std::vector<tcp::socket> sockets;
  for (const char* host : {"127.0.0.1", "::1"}) {
    sockets.emplace_back(clients).connect(tcp::endpoint(asio::ip::make_address(host), port));
  }

  std::set<std::string> served;
  std::optional<boost::system::error_code> ended;
  asio::co_spawn(ioc,
                 AcceptLoop(
                     acceptor, [&] { return ioc.get_executor(); }, "accept", "",
                     [&](tcp::socket socket, RemoteQuota::Ticket) {
                       served.insert(Unmapped(socket.remote_endpoint().address()).to_string());
                       if (served.size() == sockets.size()) acceptor.close();
                     }),
                 [&](std::exception_ptr, boost::system::error_code ec) { ended = ec; });
  ioc.run_for(std::chrono::seconds(10));

  EXPECT_EQ(served, (std::set<std::string>{"127.0.0.1", "::1"}));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(IsClosedSocket(*ended)) << ended->message();
}

// Another program on the port's IPv6 side: the port is in use, never served on IPv4 beside it.
TEST(TcpListenerTest, APortHeldOnIPv6AloneIsInUseRatherThanServedOnIPv4) {
  asio::io_context ioc;
  tcp::acceptor holder(ioc);
  boost::system::error_code ec;
  holder.open(tcp::v6(), ec);
  if (!ec) holder.set_option(asio::ip::v6_only(true), ec);
  if (!ec) holder.bind(tcp::endpoint(tcp::v6(), 0), ec);
  if (!ec) holder.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) GTEST_SKIP() << "no IPv6 listener here: " << ec.message();

  tcp::acceptor acceptor(ioc);
  EXPECT_EQ(ListenOnEveryAddress(acceptor, holder.local_endpoint().port()),
            asio::error::address_in_use);
  EXPECT_FALSE(acceptor.is_open());
}

}  // namespace
}  // namespace quillport::net
