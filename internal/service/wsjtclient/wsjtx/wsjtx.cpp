#include "internal/service/wsjtclient/wsjtx/wsjtx.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "internal/base/log.h"

namespace quillport::wsjtclient::wsjtx {

Socket::Socket() : socket_("WSJT-X feed thread") {}

Error Socket::Start(const std::string& host, std::int64_t port,
                    std::function<void(const proto::Reply&)> reply) {
  if (socket_.IsOpen()) return {};
  auto endpoint = net::DatagramSocket::Resolve(host, port);
  if (!endpoint.ok()) {
    const Error err = Error::Wrap(fmt::format("bad address {}:{}", host, port), endpoint.error());
    log::Printf("WSJT-X client: {}", err.Message());
    return err;
  }
  {
    std::lock_guard lock(mu_);
    on_reply_ = std::move(reply);
  }
  Error err = socket_.OpenSender(
      endpoint.value(),
      [this](net::DatagramSocket::Socket&, std::span<const std::uint8_t> datagram,
             const net::DatagramSocket::Endpoint&) { handleDatagram(datagram); },
      [](const boost::system::error_code& ec) {
        log::Printf("WSJT-X client read error: {}", ec.message());
      });
  if (err.Is(net::ErrAlreadyOpen)) return {};
  if (err) {
    err = Error::Wrap(fmt::format("dial {}:{} failed", host, port), err);
    log::Printf("WSJT-X client: {}", err.Message());
    return err;
  }
  log::Printf("WSJT-X client sending to {}:{}", host, port);
  return {};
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
  socket_.Send(std::move(datagram), [kind](const boost::system::error_code& ec) {
    log::Printf("WSJT-X client {} send failed: {}", kind, ec.message());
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
