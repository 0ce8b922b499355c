#include "internal/service/wsjtclient/wsjtx/wsjtx.h"

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <thread>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/task.h"

namespace quillport::wsjtclient::wsjtx {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::size_t kReceiveBuffer = 1024;

// Resolves "host:port"; an empty host means this machine's loopback address. IPv4 is
// preferred when the name has both kinds of address.
Result<udp::endpoint> resolve(asio::io_context& ioc, const std::string& host, std::int64_t port) {
  if (port < 0 || port > 65535) return Error::New("invalid port");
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

}  // namespace

// One running socket: everything the receive thread uses. Socket operations run only on that
// thread; other threads post to its io_context.
struct Socket::Running {
  asio::io_context ioc;
  udp::socket socket{ioc};
  std::atomic<bool> stopped{false};  // the stop signal
  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  std::thread thread;
};

Socket::Socket() = default;

Socket::~Socket() {
  std::lock_guard life(lifecycle_mu_);
  if (auto r = detach()) r->thread.join();
}

void Socket::Start(const std::string& host, std::int64_t port,
                   std::function<void(const proto::Reply&)> reply) {
  std::lock_guard life(lifecycle_mu_);
  {
    std::lock_guard lock(mu_);
    if (conn_) return;
  }
  auto r = std::make_shared<Running>();
  auto endpoint = resolve(r->ioc, host, port);
  if (!endpoint.ok()) {
    log::Printf("WSJT-X client: bad address {}:{}: {}", host, port, endpoint.error().Message());
    return;
  }
  boost::system::error_code ec;
  r->socket.open(endpoint.value().protocol(), ec);
  if (!ec) r->socket.connect(endpoint.value(), ec);
  if (ec) {
    log::Printf("WSJT-X client: dial {}:{} failed: {}", host, port, ec.message());
    return;
  }
  {
    std::lock_guard lock(mu_);
    conn_ = r;
    on_reply_ = std::move(reply);
  }
  log::Printf("WSJT-X client sending to {}:{}", host, port);
  listen(*r);
  r->thread = std::thread(
      [ioc = &r->ioc] { task::RunLogged("WSJT-X feed thread", [ioc] { ioc->run(); }); });
}

std::shared_ptr<Socket::Running> Socket::detach() {
  std::shared_ptr<Running> r;
  {
    std::lock_guard lock(mu_);
    r = std::move(conn_);
    on_reply_ = nullptr;
  }
  if (r) {
    r->stopped = true;
    // Sends posted before this still go out; the pending read then fails and the thread ends.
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
  log::Print("WSJT-X client stopped");
}

void Socket::send(proto::Bytes datagram, const char* kind) {
  std::shared_ptr<Running> r;
  {
    std::lock_guard lock(mu_);
    r = conn_;
  }
  if (!r) return;
  // The handler runs on the receive thread, which the io_context inside `r` outlives.
  asio::post(r->ioc, [socket = &r->socket, datagram = std::move(datagram), kind] {
    boost::system::error_code ec;
    socket->send(asio::buffer(datagram), 0, ec);
    if (ec) log::Printf("WSJT-X client {} send failed: {}", kind, ec.message());
  });
}

void Socket::listen(Running& r) {
  r.socket.async_receive(asio::buffer(r.buffer),
                         [this, &r](const boost::system::error_code& ec, std::size_t n) {
                           if (r.stopped) return;
                           if (ec) {
                             log::Printf("WSJT-X client read error: {}", ec.message());
                           } else {
                             handleDatagram(std::span(r.buffer.data(), n));
                           }
                           listen(r);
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
