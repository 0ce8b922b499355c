#include "internal/net/datagram_socket.h"

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "internal/net/event_loop.h"
#include "internal/net/platform.h"

namespace quillport::net {

namespace asio = boost::asio;
using asio::ip::udp;

const Error ErrAlreadyOpen = Error::New("socket already open");

namespace {

// Membership of an IPv4 group on the loopback interface, asked at the IPv4 level whatever the
// socket's family: Asio's own option would ask an IPv6 socket for an IPv6 group.
class LoopbackGroupMembership {
 public:
  explicit LoopbackGroupMembership(const asio::ip::address_v4& group)
      : request_(group, asio::ip::address_v4::loopback()) {}

  template <typename Protocol>
  int level(const Protocol&) const {
    return request_.level(udp::v4());
  }
  template <typename Protocol>
  int name(const Protocol&) const {
    return request_.name(udp::v4());
  }
  template <typename Protocol>
  const void* data(const Protocol&) const {
    return request_.data(udp::v4());
  }
  template <typename Protocol>
  std::size_t size(const Protocol&) const {
    return request_.size(udp::v4());
  }

 private:
  asio::ip::multicast::join_group request_;
};

// Binds `socket` to `port` on every local address, the port shared with other programs.
void bindShared(DatagramSocket::Socket& socket, std::uint16_t port, boost::system::error_code& ec) {
  using Endpoint = DatagramSocket::Endpoint;
  socket.open(udp::v6(), ec);
  if (!ec) {
    socket.set_option(asio::ip::v6_only(false), ec);
    if (!ec) detail::shareDatagramPort(socket, ec);
    if (!ec) socket.bind(Endpoint(udp::v6(), port), ec);
    if (ec == asio::error::address_in_use) return;
    if (ec) {
      boost::system::error_code ignored;
      socket.close(ignored);
    }
  }
  if (ec || !socket.is_open()) {
    ec.clear();
    socket.open(udp::v4(), ec);
    if (!ec) detail::shareDatagramPort(socket, ec);
    if (!ec) socket.bind(Endpoint(udp::v4(), port), ec);
  }
}

}  // namespace

// One open socket: everything its thread uses.
struct DatagramSocket::Period {
  explicit Period(const char* thread_name)
      : loop(std::make_shared<EventLoop>(thread_name)), socket(loop->Context()) {}

  void receive() {
    socket.async_receive_from(asio::buffer(buffer), sender,
                              [this](const boost::system::error_code& ec, std::size_t n) {
                                if (stopped) return;
                                if (ec) {
                                  on_read_error(ec);
                                } else {
                                  on_datagram(socket, std::span(buffer.data(), n), sender);
                                }
                                receive();
                              });
  }

  // Datagrams are read into this much room; longer ones are cut short.
  static constexpr std::size_t kReceiveBuffer = 1024;

  std::shared_ptr<EventLoop> loop;
  Socket socket;
  std::atomic<bool> stopped{false};
  DatagramFn on_datagram;
  ReadErrorFn on_read_error;
  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  Endpoint sender;                     // of the datagram just read
  std::optional<Endpoint> send_group;  // where Send goes when the socket is not connected
};

DatagramSocket::DatagramSocket(const char* thread_name) : thread_name_(thread_name) {}

DatagramSocket::~DatagramSocket() { Stop(); }

Result<DatagramSocket::Endpoint> DatagramSocket::Resolve(const std::string& host,
                                                         std::int64_t port) {
  if (port < 0 || port > 65535) return Error::New("invalid port");
  asio::io_context ioc;
  udp::resolver resolver(ioc);
  boost::system::error_code ec;
  const auto results =
      resolver.resolve(host, std::to_string(port), udp::resolver::numeric_service, ec);
  if (ec) return Error::New(ec.message());
  if (results.empty()) return Error::New("no address");
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return results.begin()->endpoint();
}

Error DatagramSocket::OpenSender(const Endpoint& to, DatagramFn on_datagram,
                                 ReadErrorFn on_read_error) {
  std::lock_guard life(lifecycle_mu_);
  if (IsOpen()) return ErrAlreadyOpen;
  auto period = std::make_shared<Period>(thread_name_);
  Socket& socket = period->socket;
  boost::system::error_code ec;
  if (!to.address().is_multicast()) {
    socket.open(to.protocol(), ec);
    if (!ec) socket.connect(to, ec);
  } else if (to.address().is_v4()) {
    // From 127.0.0.1, so that only this computer's programs can answer. The outgoing interface
    // is set as well: a system whose default route is on the LAN would send the group's
    // datagrams there, and one with no route at all would refuse them.
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(Endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) {
      socket.set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4::loopback()),
                        ec);
    }
    if (!ec) socket.set_option(asio::ip::multicast::hops(1), ec);
    if (!ec) socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
    period->send_group = to;
  } else {
    return Error::New("only IPv4 multicast groups are supported");
  }
  if (ec) return Error::New(ec.message());
  start(std::move(period), std::move(on_datagram), std::move(on_read_error));
  return {};
}

Result<std::vector<DatagramSocket::GroupFailure>> DatagramSocket::OpenBound(
    std::uint16_t port, std::span<const GroupAddress> groups, DatagramFn on_datagram,
    ReadErrorFn on_read_error) {
  std::lock_guard life(lifecycle_mu_);
  if (IsOpen()) return ErrAlreadyOpen;
  auto period = std::make_shared<Period>(thread_name_);
  boost::system::error_code ec;
  bindShared(period->socket, port, ec);
  if (ec) return Error::New(ec.message());
  std::vector<GroupFailure> failures;
  for (const GroupAddress& group : groups) {
    period->socket.set_option(LoopbackGroupMembership(group), ec);
    if (ec) failures.push_back({group, ec.message()});
  }
  start(std::move(period), std::move(on_datagram), std::move(on_read_error));
  return failures;
}

void DatagramSocket::start(std::shared_ptr<Period> period, DatagramFn on_datagram,
                           ReadErrorFn on_read_error) {
  period->on_datagram = std::move(on_datagram);
  period->on_read_error = std::move(on_read_error);
  period->receive();
  period->loop->Start();
  std::lock_guard lock(mu_);
  period_ = std::move(period);
}

bool DatagramSocket::IsOpen() const {
  std::lock_guard lock(mu_);
  return period_ != nullptr;
}

void DatagramSocket::Post(std::function<void(Socket&)> fn) {
  std::shared_ptr<Period> period;
  {
    std::lock_guard lock(mu_);
    period = period_;
  }
  if (!period) return;
  period->loop->Post([period, fn = std::move(fn)] { fn(period->socket); });
}

void DatagramSocket::Send(std::vector<std::uint8_t> datagram, SendErrorFn on_error) {
  std::shared_ptr<Period> period;
  {
    std::lock_guard lock(mu_);
    period = period_;
  }
  if (!period) return;
  period->loop->Post([period, datagram = std::move(datagram), on_error = std::move(on_error)] {
    boost::system::error_code ec;
    if (period->send_group) {
      period->socket.send_to(asio::buffer(datagram), *period->send_group, 0, ec);
    } else {
      period->socket.send(asio::buffer(datagram), 0, ec);
    }
    if (ec) on_error(ec);
  });
}

void DatagramSocket::Stop() {
  std::lock_guard life(lifecycle_mu_);
  std::shared_ptr<Period> period;
  {
    std::lock_guard lock(mu_);
    period = std::move(period_);
  }
  if (!period) return;
  period->stopped = true;
  // What was posted before still runs; the pending read then fails and the thread ends.
  period->loop->Post([period] {
    boost::system::error_code ignored;
    period->socket.close(ignored);
  });
  period->loop->Finish();
}

}  // namespace quillport::net
