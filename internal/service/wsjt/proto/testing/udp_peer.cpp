/*
 * Gives tests real UDP sockets on the local machine and a reader to take apart the datagrams they
 * receive. Sends block, while Receive runs the peer's own io_context on the calling thread until a
 * datagram or the time-out comes, so no background thread is needed. Split and FieldReader decode
 * big-endian fields without using the codec under test, and throw on short input.
 */
#include "internal/service/wsjt/proto/testing/udp_peer.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <bit>
#include <stdexcept>
#include <string>

namespace quillport::proto::testing {

namespace asio = boost::asio;
using asio::ip::udp;

// Port 0 lets the system choose, so the real port has to be read back after the bind.
UdpPeer::UdpPeer(bool ipv6)
    : loopback_(ipv6 ? asio::ip::address(asio::ip::address_v6::loopback())
                     : asio::ip::address(asio::ip::address_v4::loopback())) {
  socket_.open(ipv6 ? udp::v6() : udp::v4());
  socket_.bind(udp::endpoint(loopback_, 0));
  port_ = socket_.local_endpoint().port();
}

// loopback_ follows the address family of `local`, since SendTo by port must use an address the
// socket can reach.
UdpPeer::UdpPeer(const udp::endpoint& local)
    : loopback_(local.address().is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                        : asio::ip::address(asio::ip::address_v4::loopback())) {
  socket_.open(local.protocol());
  socket_.bind(local);
  port_ = socket_.local_endpoint().port();
}

void UdpPeer::SendTo(const udp::endpoint& to, std::span<const std::uint8_t> bytes) const {
  socket_.send_to(asio::buffer(bytes.data(), bytes.size()), to);
}

UdpPeer::UdpPeer(const std::string& group, std::uint16_t port, const std::string& bind_address)
    : loopback_(asio::ip::address_v4::loopback()) {
  socket_.open(udp::v4());
  // Must come before the bind; otherwise a second socket on the same group port could not bind.
  socket_.set_option(asio::socket_base::reuse_address(true));
  socket_.bind(udp::endpoint(asio::ip::make_address(bind_address), port));
  socket_.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4(group),
                                                     asio::ip::address_v4::loopback()));
  port_ = port;
}

void UdpPeer::SendToGroup(const std::string& group, std::uint16_t port,
                          std::span<const std::uint8_t> bytes) const {
  // Without this the system's routing would choose the interface, and members joined on loopback
  // might receive nothing.
  socket_.set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4::loopback()));
  socket_.send_to(asio::buffer(bytes.data(), bytes.size()),
                  udp::endpoint(asio::ip::make_address_v4(group), port));
}

void UdpPeer::SendTo(std::uint16_t port, std::span<const std::uint8_t> bytes) const {
  socket_.send_to(asio::buffer(bytes.data(), bytes.size()), udp::endpoint(loopback_, port));
}

void UdpPeer::ReplyTo(const Datagram& d, std::span<const std::uint8_t> bytes) const {
  socket_.send_to(asio::buffer(bytes.data(), bytes.size()), d.from);
}

std::optional<Datagram> UdpPeer::Receive(std::chrono::milliseconds timeout) {
  Datagram d;
  // Larger than any UDP payload, so a datagram is never cut; the buffer is shrunk to the received
  // size at the end.
  d.bytes.resize(65536);
  std::optional<std::size_t> received;
  socket_.async_receive_from(asio::buffer(d.bytes), d.from,
                             [&](const boost::system::error_code& ec, std::size_t n) {
                               if (!ec) received = n;
                             });
  // An io_context that ran out of work stays stopped, and a later run would return at once without
  // this.
  io_.restart();
  io_.run_for(timeout);
  if (!received) {
    // The handler refers to locals of this function, so it must have run before the return.
    // Cancelling and running again ensures that.
    socket_.cancel();
    io_.restart();
    io_.run();  // the cancelled receive's handler
    // Checked again because the receive may have completed just before the cancel.
    if (!received) return std::nullopt;
  }
  d.bytes.resize(*received);
  return d;
}

std::span<const std::uint8_t> FieldReader::take(std::size_t n) {
  // Comparing with what is left avoids adding `n` to the position, which could wrap for a huge
  // count.
  if (Left() < n) throw std::out_of_range("field past the end of the datagram");
  auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::uint8_t FieldReader::U8() { return take(1)[0]; }

std::uint32_t FieldReader::U32() {
  auto b = take(4);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

std::uint64_t FieldReader::U64() {
  // Read in its own statement because C++ does not fix the order in which the operands of | are
  // evaluated.
  const std::uint64_t high = U32();
  return (high << 32) | U32();
}

double FieldReader::Double() { return std::bit_cast<double>(U64()); }

std::string FieldReader::Text() {
  const std::uint32_t n = U32();
  auto b = take(n);
  return std::string(b.begin(), b.end());
}

Message Split(std::span<const std::uint8_t> datagram) {
  FieldReader r(datagram);
  Message m;
  m.magic = r.U32();
  m.schema = r.U32();
  m.type = r.U32();
  m.id = r.Text();
  // Whatever the header fields did not consume is the body, possibly nothing.
  m.body.assign(datagram.end() - static_cast<std::ptrdiff_t>(r.Left()), datagram.end());
  return m;
}

std::uint16_t FreeUdpPort() {
  asio::io_context io;
  udp::socket socket(io, udp::v6());
  // Has to be set before the bind, so that the port found is free for IPv4 as well as IPv6.
  socket.set_option(asio::ip::v6_only(false));
  socket.bind(udp::endpoint(asio::ip::address_v6::any(), 0));
  return socket.local_endpoint().port();
}

}  // namespace quillport::proto::testing
