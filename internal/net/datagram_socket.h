#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quillport::net {

// A UDP socket and the thread that serves it, stopped or open. While open, a receive loop hands
// every datagram to the handler, and work posted with Post runs on the same thread in the order
// posted. Every operation may be called in either state, from any thread but the socket's own.
class DatagramSocket {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;
  using Socket = boost::asio::ip::udp::socket;
  // Each datagram read and its sender, with the socket for answers; on the socket's thread.
  using DatagramFn = std::function<void(Socket&, std::span<const std::uint8_t>, const Endpoint&)>;
  // A failed read; on the socket's thread. The loop reads on afterwards.
  using ReadErrorFn = std::function<void(const boost::system::error_code&)>;
  // A failed write of Send; on the socket's thread.
  using SendErrorFn = std::function<void(const boost::system::error_code&)>;
  using GroupAddress = boost::asio::ip::address_v4;
  // A multicast group that a bound socket could not join, and why.
  struct GroupFailure {
    GroupAddress group;
    std::string reason;
  };

  // `thread_name` names the thread in the line of an exception that escaped a handler.
  explicit DatagramSocket(const char* thread_name);
  ~DatagramSocket();  // Stop
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  // "host:port" as an address: an empty host is this machine's loopback address, and IPv4 is
  // preferred when the name has both kinds. May wait for a name lookup.
  static Result<Endpoint> Resolve(const std::string& host, std::int64_t port);

  // Opens a socket that sends to `to` and starts reading; an error leaves it stopped. A unicast
  // `to` is connected, so only its datagrams are read. An IPv4 multicast group is sent to on the
  // loopback interface (TTL 1, looped back to this machine's members) from an unconnected socket
  // on 127.0.0.1 and a port the system picks, so the answers of every local member are read.
  // Other multicast destinations are refused.
  Error OpenSender(const Endpoint& to, DatagramFn on_datagram, ReadErrorFn on_read_error);
  // Opens a socket bound to `port` on every local address (IPv6 and IPv4 together where the
  // system allows it, IPv4 alone otherwise), sharing the port with other programs' sockets
  // that allow it, joins each of `groups` on the loopback interface and starts reading. An
  // error leaves it stopped; a group that cannot be joined is left out and named in the result.
  Result<std::vector<GroupFailure>> OpenBound(std::uint16_t port,
                                              std::span<const GroupAddress> groups,
                                              DatagramFn on_datagram, ReadErrorFn on_read_error);
  bool IsOpen() const;

  // Sends `datagram` to the destination of OpenSender on the socket's thread, after what was
  // posted before; dropped while stopped.
  void Send(std::vector<std::uint8_t> datagram, SendErrorFn on_error);

  // Runs `fn` with the socket on its thread, after what was posted before; dropped while
  // stopped.
  void Post(std::function<void(Socket&)> fn);
  // Lets what was posted run, closes the socket and joins the thread: no handler runs once it
  // returns. Does nothing while stopped.
  void Stop();

 private:
  struct Period;

  void start(std::shared_ptr<Period> period, DatagramFn on_datagram, ReadErrorFn on_read_error);

  const char* thread_name_;
  std::mutex lifecycle_mu_;  // held by the opening and stopping calls for their whole run
  mutable std::mutex mu_;    // guards period_
  std::shared_ptr<Period> period_;
};

// The error of opening a socket that is already open.
extern const Error ErrAlreadyOpen;

}  // namespace quillport::net
