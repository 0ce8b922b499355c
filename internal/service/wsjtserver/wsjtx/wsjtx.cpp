#include "internal/service/wsjtserver/wsjtx/wsjtx.h"

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/base/task.h"

namespace quillport::wsjtserver::wsjtx {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::size_t kReceiveBuffer = 1024;

// A socket bound to `port` on every local address: IPv6 and IPv4 together where the system
// allows it, IPv4 alone otherwise.
boost::system::error_code bindAll(udp::socket& socket, std::uint16_t port) {
  boost::system::error_code ec;
  socket.open(udp::v6(), ec);
  if (!ec) {
    socket.set_option(asio::ip::v6_only(false), ec);
    if (!ec) socket.bind(udp::endpoint(udp::v6(), port), ec);
    if (!ec) return ec;
    if (ec == asio::error::address_in_use) return ec;
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  ec.clear();
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(udp::v4(), port), ec);
  return ec;
}

void sendLocation(udp::socket& socket, const udp::endpoint& to, const std::string& grid) {
  boost::system::error_code ec;
  socket.send_to(asio::buffer(proto::EncodeLocation(kID, kSchema, "GRID:" + grid)), to, 0, ec);
  if (ec) log::Printf("WSJT-X location failed: {}", ec.message());
}

}  // namespace

// One running socket: everything the receive thread uses. Socket operations run only on that
// thread; other threads post to its io_context.
struct Socket::Running {
  asio::io_context ioc;
  udp::socket socket{ioc};
  std::atomic<bool> stopped{false};  // the stop signal
  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  udp::endpoint sender;                     // of the datagram just read
  std::optional<udp::endpoint> wsjtx_addr;  // sender of the latest heartbeat; under mu_
  std::thread thread;
};

Socket::Socket() = default;

Socket::~Socket() {
  std::lock_guard life(lifecycle_mu_);
  if (auto r = detach()) r->thread.join();
}

void Socket::Start(std::int64_t port, std::function<void(const proto::QSO&)> callback) {
  std::lock_guard life(lifecycle_mu_);
  {
    std::lock_guard lock(mu_);
    if (conn_) return;
  }
  if (port < 0 || port > 65535) {
    log::Print("WSJT-X listener: bad address: invalid port");
    return;
  }
  auto r = std::make_shared<Running>();
  if (auto ec = bindAll(r->socket, static_cast<std::uint16_t>(port))) {
    log::Printf("WSJT-X listener: failed to bind :{}: {}", port, ec.message());
    return;
  }
  {
    std::lock_guard lock(mu_);
    conn_ = r;
    on_qso_logged_ = std::move(callback);
  }
  log::Printf("WSJT-X listener started on :{}", port);
  listen(*r);
  r->thread = std::thread(
      [ioc = &r->ioc] { task::RunLogged("WSJT-X listener thread", [ioc] { ioc->run(); }); });
}

std::shared_ptr<Socket::Running> Socket::detach() {
  std::shared_ptr<Running> r;
  {
    std::lock_guard lock(mu_);
    r = std::move(conn_);
    on_qso_logged_ = nullptr;
    pending_grid_.clear();
  }
  if (r) {
    r->stopped = true;
    // Locations posted before this still go out; the pending read then fails.
    asio::post(r->ioc, [socket = &r->socket] {
      boost::system::error_code ignored;
      socket->close(ignored);
    });
  }
  return r;
}

void Socket::Stop() {
  std::lock_guard life(lifecycle_mu_);
  if (auto r = detach()) r->thread.join();
  log::Print("WSJT-X listener stopped");
}

void Socket::BroadcastGrid(const std::string& grid) {
  if (grid.empty()) return;
  std::shared_ptr<Running> r;
  std::optional<udp::endpoint> to;
  {
    std::lock_guard lock(mu_);
    pending_grid_ = grid;
    r = conn_;
    if (r) to = r->wsjtx_addr;
  }
  if (!r || !to) {
    log::Printf("WSJT-X AutoGrid queued: {} (waiting for heartbeat)", PeerText(grid));
    return;
  }
  asio::post(r->ioc, [socket = &r->socket, to = *to, grid] { sendLocation(*socket, to, grid); });
}

void Socket::listen(Running& r) {
  r.socket.async_receive_from(asio::buffer(r.buffer), r.sender,
                              [this, &r](const boost::system::error_code& ec, std::size_t n) {
                                if (r.stopped) return;
                                if (ec) {
                                  log::Printf("WSJT-X listener read error: {}", ec.message());
                                } else {
                                  handleDatagram(r, n);
                                }
                                listen(r);
                              });
}

void Socket::handleDatagram(Running& r, std::size_t size) {
  const std::span<const std::uint8_t> datagram(r.buffer.data(), size);
  proto::Header header;
  if (!proto::ReadHeader(datagram, header)) return;

  if (header.type == proto::kHeartbeat) {
    const udp::endpoint from = r.sender;
    std::string grid;
    {
      std::lock_guard lock(mu_);
      r.wsjtx_addr = from;
      grid = pending_grid_;
    }
    boost::system::error_code ec;
    r.socket.send_to(asio::buffer(proto::EncodeHeartbeat(kID, kSchema, kVersion)), from, 0, ec);
    if (ec) log::Printf("WSJT-X heartbeat reply failed: {}", ec.message());
    if (!grid.empty()) sendLocation(r.socket, from, grid);
    return;
  }

  if (header.type == proto::kQSOLogged && header.body_offset != 0) {
    auto qso = proto::DecodeQSOLogged(datagram.subspan(header.body_offset));
    if (!qso.ok()) {
      log::Printf("WSJT-X listener: bad QSO Logged packet: {}", qso.error().Message());
      return;
    }
    std::function<void(const proto::QSO&)> callback;
    {
      std::lock_guard lock(mu_);
      callback = on_qso_logged_;
    }
    if (callback) callback(qso.value());
  }
}

}  // namespace quillport::wsjtserver::wsjtx
