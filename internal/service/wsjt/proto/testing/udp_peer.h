#pragma once

// A plain UDP socket on loopback for tests that play WSJT-X or a local application.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillport::proto::testing {

struct Datagram {
  std::vector<std::uint8_t> bytes;
  boost::asio::ip::udp::endpoint from;
  std::uint16_t FromPort() const { return from.port(); }
};

class UdpPeer {
 public:
  // Bound to 127.0.0.1 (or ::1) on a port the system picks.
  explicit UdpPeer(bool ipv6 = false);
  // Bound to `local`: another computer's address, in a test that plays one.
  explicit UdpPeer(const boost::asio::ip::udp::endpoint& local);
  // A consumer of the IPv4 multicast `group`, joined on the loopback interface as the WSJT-X
  // tools join one, bound to `bind_address` and `port` with the port shared (SO_REUSEADDR).
  UdpPeer(const std::string& group, std::uint16_t port, const std::string& bind_address);
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  std::uint16_t Port() const { return port_; }
  // Sends to the loopback address of this peer's family on `port`.
  void SendTo(std::uint16_t port, std::span<const std::uint8_t> bytes) const;
  void SendTo(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> bytes) const;
  // Sends to the IPv4 `group` on the loopback interface, as WSJT-X set to a group does.
  void SendToGroup(const std::string& group, std::uint16_t port,
                   std::span<const std::uint8_t> bytes) const;
  // Sends to the sender of `d`.
  void ReplyTo(const Datagram& d, std::span<const std::uint8_t> bytes) const;
  // The next datagram, or nothing after `timeout`.
  std::optional<Datagram> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  boost::asio::ip::address loopback_;
  boost::asio::io_context io_;
  mutable boost::asio::ip::udp::socket socket_{io_};
  std::uint16_t port_ = 0;
};

// A datagram split into its header and body; throws when it is too short for the header.
struct Message {
  std::uint32_t magic = 0;
  std::uint32_t schema = 0;
  std::uint32_t type = 0;
  std::string id;
  std::vector<std::uint8_t> body;
};
Message Split(std::span<const std::uint8_t> datagram);

// Reads big-endian fields one after another; throws when a field does not fit.
class FieldReader {
 public:
  explicit FieldReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint8_t U8();
  std::uint32_t U32();
  std::uint64_t U64();
  double Double();
  std::string Text();
  std::size_t Left() const { return bytes_.size() - pos_; }

 private:
  std::span<const std::uint8_t> take(std::size_t n);
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// A socket bound to `port` on every IPv4 address that keeps every other socket off the port,
// as a program that does not share its port does. On Windows that takes SO_EXCLUSIVEADDRUSE:
// a socket that asks for address reuse may otherwise bind beside it.
boost::asio::ip::udp::socket UnsharedUdpSocket(boost::asio::io_context& io, std::uint16_t port);

// A free UDP port on every local address (IPv4 and IPv6), found by binding and releasing it.
std::uint16_t FreeUdpPort();

}  // namespace quillport::proto::testing
