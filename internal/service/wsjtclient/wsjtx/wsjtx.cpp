#include "internal/service/wsjtclient/wsjtx/wsjtx.h"

#include <string>
#include <utility>

#include "internal/base/log.h"

namespace quillport::wsjtclient::wsjtx {

namespace asio = boost::asio;

Socket::Socket() : socket_("WSJT-X feed thread") {}

void Socket::Start(const std::string& host, std::int64_t port,
                   std::function<void(const proto::Reply&)> reply) {
  if (socket_.IsOpen()) return;
  auto endpoint = net::DatagramSocket::Resolve(host, port);
  if (!endpoint.ok()) {
    log::Printf("WSJT-X client: bad address {}:{}: {}", host, port, endpoint.error().Message());
    return;
  }
  {
    std::lock_guard lock(mu_);
    on_reply_ = std::move(reply);
  }
  Error err = socket_.OpenConnected(
      endpoint.value(),
      [this](net::DatagramSocket::Socket&, std::span<const std::uint8_t> datagram,
             const net::DatagramSocket::Endpoint&) { handleDatagram(datagram); },
      [](const boost::system::error_code& ec) {
        log::Printf("WSJT-X client read error: {}", ec.message());
      });
  if (err.Is(net::ErrAlreadyOpen)) return;
  if (err) {
    log::Printf("WSJT-X client: dial {}:{} failed: {}", host, port, err.Message());
    return;
  }
  log::Printf("WSJT-X client sending to {}:{}", host, port);
}

void Socket::Stop() {
  {
    std::lock_guard lock(mu_);
    on_reply_ = nullptr;
  }
  // Sends posted before this still go out.
  socket_.Stop();
  log::Print("WSJT-X client stopped");
}

void Socket::send(proto::Bytes datagram, const char* kind) {
  socket_.Post([datagram = std::move(datagram), kind](net::DatagramSocket::Socket& socket) {
    boost::system::error_code ec;
    socket.send(asio::buffer(datagram), 0, ec);
    if (ec) log::Printf("WSJT-X client {} send failed: {}", kind, ec.message());
  });
}

void Socket::handleDatagram(std::span<const std::uint8_t> datagram) {
  proto::Header header;
  if (!proto::ReadHeader(datagram, header) || header.type != proto::kReply ||
      header.body_offset == 0) {
    return;
  }
  auto reply = proto::DecodeReply(datagram.subspan(header.body_offset));
  if (!reply.ok()) {
    log::Printf("WSJT-X client: bad reply packet: {}", reply.error().Message());
    return;
  }
  std::function<void(const proto::Reply&)> callback;
  {
    std::lock_guard lock(mu_);
    callback = on_reply_;
  }
  if (callback) callback(reply.value());
}

void Socket::SendHeartbeat() { send(proto::EncodeHeartbeat(kID, kSchema, kVersion), "heartbeat"); }

void Socket::SendDecode(const proto::Decode& d, std::string_view mode) {
  send(proto::EncodeDecode(kID, kSchema, d, mode, proto::QTimeUTCNow()), "decode");
}

void Socket::SendStatus(const proto::Status& s) {
  send(proto::EncodeStatus(kID, kSchema, s), "status");
}

void Socket::SendQSOLogged(const proto::QSO& q) {
  send(proto::EncodeQSOLogged(kID, kSchema, q), "qso_logged");
}

void Socket::SendLoggedADIF(std::string_view adif) {
  send(proto::EncodeLoggedADIF(kID, kSchema, adif), "logged_adif");
}

}  // namespace quillport::wsjtclient::wsjtx
