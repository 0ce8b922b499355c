#include "internal/service/wsjtserver/wsjtx/wsjtx.h"

#include <utility>

#include "internal/base/log.h"
#include "internal/base/quote.h"

namespace quillport::wsjtserver::wsjtx {
namespace {

namespace asio = boost::asio;
using Endpoint = net::DatagramSocket::Endpoint;

void sendLocation(net::DatagramSocket::Socket& socket, const Endpoint& to,
                  const std::string& grid) {
  boost::system::error_code ec;
  socket.send_to(asio::buffer(proto::EncodeLocation(kID, kSchema, "GRID:" + grid)), to, 0, ec);
  if (ec) log::Printf("WSJT-X location failed: {}", ec.message());
}

}  // namespace

Socket::Socket() : socket_("WSJT-X listener thread") {}

void Socket::Start(std::int64_t port, std::function<void(const proto::QSO&)> callback) {
  if (socket_.IsOpen()) return;
  if (port < 0 || port > 65535) {
    log::Print("WSJT-X listener: bad address: invalid port");
    return;
  }
  {
    std::lock_guard lock(mu_);
    on_qso_logged_ = std::move(callback);
  }
  Error err = socket_.OpenBound(
      static_cast<std::uint16_t>(port),
      [this](net::DatagramSocket::Socket& socket, std::span<const std::uint8_t> datagram,
             const Endpoint& from) { handleDatagram(socket, datagram, from); },
      [](const boost::system::error_code& ec) {
        log::Printf("WSJT-X listener read error: {}", ec.message());
      });
  if (err.Is(net::ErrAlreadyOpen)) return;
  if (err) {
    log::Printf("WSJT-X listener: failed to bind :{}: {}", port, err.Message());
    return;
  }
  log::Printf("WSJT-X listener started on :{}", port);
}

void Socket::Stop() {
  {
    std::lock_guard lock(mu_);
    on_qso_logged_ = nullptr;
  }
  // Locations posted before this still go out.
  socket_.Stop();
  // What the socket learnt while stopping goes with it.
  std::lock_guard lock(mu_);
  pending_grid_.clear();
  wsjtx_addr_.reset();
  log::Print("WSJT-X listener stopped");
}

void Socket::BroadcastGrid(const std::string& grid) {
  if (grid.empty()) return;
  std::optional<Endpoint> to;
  {
    std::lock_guard lock(mu_);
    pending_grid_ = grid;
    if (socket_.IsOpen()) to = wsjtx_addr_;
  }
  if (!to) {
    log::Printf("WSJT-X AutoGrid queued: {} (waiting for heartbeat)", PeerText(grid));
    return;
  }
  socket_.Post(
      [to = *to, grid](net::DatagramSocket::Socket& socket) { sendLocation(socket, to, grid); });
}

void Socket::handleDatagram(net::DatagramSocket::Socket& socket,
                            std::span<const std::uint8_t> datagram, const Endpoint& from) {
  proto::Header header;
  if (!proto::ReadHeader(datagram, header)) return;

  if (header.type == proto::kHeartbeat) {
    std::string grid;
    {
      std::lock_guard lock(mu_);
      wsjtx_addr_ = from;
      grid = pending_grid_;
    }
    boost::system::error_code ec;
    socket.send_to(asio::buffer(proto::EncodeHeartbeat(kID, kSchema, kVersion)), from, 0, ec);
    if (ec) log::Printf("WSJT-X heartbeat reply failed: {}", ec.message());
    if (!grid.empty()) sendLocation(socket, from, grid);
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
