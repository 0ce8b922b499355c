#include "internal/service/wsjt/proto/udp_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quillport::proto::testing {
namespace {

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

sockaddr_storage loopback(bool ipv6, std::uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  }
  return ss;
}

std::uint16_t portOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
}

}  // namespace

std::uint16_t Datagram::FromPort() const { return portOf(from); }

UdpPeer::UdpPeer(bool ipv6) : ipv6_(ipv6) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) fail("socket");
  socklen_t len = 0;
  sockaddr_storage ss = loopback(ipv6, 0, len);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) fail("bind");
  len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) fail("getsockname");
  port_ = portOf(ss);
}

UdpPeer::~UdpPeer() { ::close(fd_); }

void UdpPeer::SendTo(std::uint16_t port, std::span<const std::uint8_t> bytes) const {
  socklen_t len = 0;
  sockaddr_storage ss = loopback(ipv6_, port, len);
  if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    fail("sendto");
  }
}

void UdpPeer::ReplyTo(const Datagram& d, std::span<const std::uint8_t> bytes) const {
  if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&d.from),
               d.from_len) < 0) {
    fail("sendto");
  }
}

std::optional<Datagram> UdpPeer::Receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready < 0) fail("poll");
  if (ready == 0) return std::nullopt;
  Datagram d;
  d.bytes.resize(65536);
  d.from_len = sizeof d.from;
  const ssize_t n = ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0,
                               reinterpret_cast<sockaddr*>(&d.from), &d.from_len);
  if (n < 0) fail("recvfrom");
  d.bytes.resize(static_cast<std::size_t>(n));
  return d;
}

std::span<const std::uint8_t> FieldReader::take(std::size_t n) {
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
  m.body.assign(datagram.end() - static_cast<std::ptrdiff_t>(r.Left()), datagram.end());
  return m;
}

std::uint16_t FreeUdpPort() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) fail("socket");
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    fail("bind");
  }
  ::close(fd);
  return ntohs(a.sin6_port);
}

}  // namespace quillport::proto::testing
