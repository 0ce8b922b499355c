#include "internal/net/datagram_socket.h"

#include <boost/asio/ip/v6_only.hpp>

#include <array>
#include <atomic>
#include <string>
#include <utility>

#include "internal/net/event_loop.h"

namespace quillport::net {

namespace asio = boost::asio;
using asio::ip::udp;

const Error ErrAlreadyOpen = Error::New("socket already open");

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
  Endpoint sender;  // of the datagram just read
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

Error DatagramSocket::OpenConnected(const Endpoint& to, DatagramFn on_datagram,
                                    ReadErrorFn on_read_error) {
  std::lock_guard life(lifecycle_mu_);
  if (IsOpen()) return ErrAlreadyOpen;
  auto period = std::make_shared<Period>(thread_name_);
  boost::system::error_code ec;
  period->socket.open(to.protocol(), ec);
  if (!ec) period->socket.connect(to, ec);
  if (ec) return Error::New(ec.message());
  return start(std::move(period), std::move(on_datagram), std::move(on_read_error));
}

Error DatagramSocket::OpenBound(std::uint16_t port, DatagramFn on_datagram,
                                ReadErrorFn on_read_error) {
  std::lock_guard life(lifecycle_mu_);
  if (IsOpen()) return ErrAlreadyOpen;
  auto period = std::make_shared<Period>(thread_name_);
  Socket& socket = period->socket;
  boost::system::error_code ec;
  socket.open(udp::v6(), ec);
  if (!ec) {
    socket.set_option(asio::ip::v6_only(false), ec);
    if (!ec) socket.bind(Endpoint(udp::v6(), port), ec);
    if (ec == asio::error::address_in_use) return Error::New(ec.message());
    if (ec) {
      boost::system::error_code ignored;
      socket.close(ignored);
    }
  }
  if (ec || !socket.is_open()) {
    ec.clear();
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(Endpoint(udp::v4(), port), ec);
    if (ec) return Error::New(ec.message());
  }
  return start(std::move(period), std::move(on_datagram), std::move(on_read_error));
}

Error DatagramSocket::start(std::shared_ptr<Period> period, DatagramFn on_datagram,
                            ReadErrorFn on_read_error) {
  period->on_datagram = std::move(on_datagram);
  period->on_read_error = std::move(on_read_error);
  period->receive();
  period->loop->Start();
  std::lock_guard lock(mu_);
  period_ = std::move(period);
  return {};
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
