#include "internal/net/testing/ports.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

namespace quillport::net::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

std::uint16_t FreePort() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  acceptor.open(tcp::v6());
  acceptor.set_option(asio::ip::v6_only(false));
  acceptor.bind(tcp::endpoint(tcp::v6(), 0));
  return acceptor.local_endpoint().port();
}

struct PortHolder::State {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
};

PortHolder::PortHolder(std::uint16_t port) : state_(std::make_unique<State>()) {
  state_->acceptor.open(tcp::v6());
  state_->acceptor.set_option(asio::ip::v6_only(false));
  state_->acceptor.bind(tcp::endpoint(tcp::v6(), port));
  state_->acceptor.listen();
}

PortHolder::~PortHolder() = default;

}  // namespace quillport::net::testing
