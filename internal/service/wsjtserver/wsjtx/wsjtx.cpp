#include "internal/service/wsjtserver/wsjtx/wsjtx.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/peer_lines.h"
#include "internal/base/quote.h"
#include "internal/net/endpoint.h"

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

using GroupAddress = net::DatagramSocket::GroupAddress;

// The groups that the WSJT-X tools send to, joined on the loopback interface: 224.0.0.1, the
// common choice of their users, and 239.255.0.1, the one WSJT-X's own tools suggest.
const std::vector<GroupAddress> kGroups = {GroupAddress({224, 0, 0, 1}),
                                           GroupAddress({239, 255, 0, 1})};

// "224.0.0.1 (No such device); hearing unicast and 239.255.0.1".
std::string describeFailures(const std::vector<net::DatagramSocket::GroupFailure>& failures) {
  std::vector<std::string> failed;
  std::string heard = "unicast";
  for (const GroupAddress& group : kGroups) {
    auto failure = std::find_if(failures.begin(), failures.end(),
                                [&](const auto& f) { return f.group == group; });
    if (failure == failures.end()) {
      heard += " and " + group.to_string();
    } else {
      failed.push_back(fmt::format("{} ({})", group.to_string(), failure->reason));
    }
  }
  if (heard == "unicast") heard += " only";
  return fmt::format("{}; hearing {}", fmt::join(failed, ", "), heard);
}

}  // namespace

Socket::Socket() : socket_("WSJT-X listener thread") {}

Error Socket::Start(std::int64_t port, Hooks hooks) {
  if (socket_.IsOpen()) return {};
  if (port < 0 || port > 65535) {
    const Error err = Error::New("bad address: invalid port");
    log::Printf("WSJT-X listener: {}", err.Message());
    return err;
  }
  {
    std::lock_guard lock(mu_);
    hooks_ = std::move(hooks);
  }
  last_told_heard_.reset();
  auto opened = socket_.OpenBound(
      static_cast<std::uint16_t>(port), kGroups,
      [this](net::DatagramSocket::Socket& socket, std::span<const std::uint8_t> datagram,
             const Endpoint& from) { handleDatagram(socket, datagram, from); },
      [](const boost::system::error_code& ec) {
        log::Printf("WSJT-X listener read error: {}", ec.message());
      });
  if (!opened.ok() && opened.error().Is(net::ErrAlreadyOpen)) return {};
  if (!opened.ok()) {
    const Error err = Error::Wrap(fmt::format("failed to bind :{}", port), opened.error());
    log::Printf("WSJT-X listener: {}", err.Message());
    return err;
  }
  log::Printf("WSJT-X listener started on :{}", port);
  if (!opened.value().empty()) {
    log::Printf("WSJT-X listener: multicast groups not joined on the loopback interface: {}",
                describeFailures(opened.value()));
  }
  return {};
}

void Socket::Stop() {
  {
    std::lock_guard lock(mu_);
    hooks_.qso_logged = nullptr;
    hooks_.heard = nullptr;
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
  // A WSJT-X on another computer heard while that was allowed gets no grid once it is not.
  if (to && !FromThisComputer(*to) && !allowsOtherComputers()) to.reset();
  if (!to) {
    log::Printf("WSJT-X AutoGrid queued: {} (waiting for heartbeat)", PeerText(grid));
    return;
  }
  socket_.Post(
      [to = *to, grid](net::DatagramSocket::Socket& socket) { sendLocation(socket, to, grid); });
}

bool Socket::allowsOtherComputers() {
  std::function<bool()> allow;
  {
    std::lock_guard lock(mu_);
    allow = hooks_.allow_other_computers;
  }
  return allow && allow();
}

void Socket::tellHeard() {
  const auto now = std::chrono::steady_clock::now();
  if (last_told_heard_ && now - *last_told_heard_ < std::chrono::seconds(1)) return;
  last_told_heard_ = now;
  std::function<void()> heard;
  {
    std::lock_guard lock(mu_);
    heard = hooks_.heard;
  }
  if (heard) heard();
}

void Socket::handleDatagram(net::DatagramSocket::Socket& socket,
                            std::span<const std::uint8_t> datagram, const Endpoint& from) {
  if (!FromThisComputer(from) && !allowsOtherComputers()) {
    if (auto line = drops_.Dropped(from, DropReport::Clock::now())) log::Print(*line);
    return;
  }
  proto::Header header;
  if (!proto::ReadHeader(datagram, header)) return;
  tellHeard();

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
      log::Peers().Printf(net::Unmapped(from.address()).to_string(),
                          "WSJT-X listener: bad QSO Logged packet: {}", qso.error().Message());
      return;
    }
    std::function<void(const proto::QSO&)> callback;
    {
      std::lock_guard lock(mu_);
      callback = hooks_.qso_logged;
    }
    if (callback) callback(qso.value());
  }
}

}  // namespace quillport::wsjtserver::wsjtx
