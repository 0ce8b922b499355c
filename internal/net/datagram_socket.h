#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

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

  // `thread_name` names the thread in the line of an exception that escaped a handler.
  explicit DatagramSocket(const char* thread_name);
  ~DatagramSocket();  // Stop
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  // "host:port" as an address: an empty host is this machine's loopback address, and IPv4 is
  // preferred when the name has both kinds. May wait for a name lookup.
  static Result<Endpoint> Resolve(const std::string& host, std::int64_t port);

  // Opens a socket connected to `to` and starts reading; an error leaves it stopped.
  Error OpenConnected(const Endpoint& to, DatagramFn on_datagram, ReadErrorFn on_read_error);
  // Opens a socket bound to `port` on every local address (IPv6 and IPv4 together where the
  // system allows it, IPv4 alone otherwise) and starts reading; an error leaves it stopped.
  Error OpenBound(std::uint16_t port, DatagramFn on_datagram, ReadErrorFn on_read_error);
  bool IsOpen() const;

  // Runs `fn` with the socket on its thread, after what was posted before; dropped while
  // stopped.
  void Post(std::function<void(Socket&)> fn);
  // Lets what was posted run, closes the socket and joins the thread: no handler runs once it
  // returns. Does nothing while stopped.
  void Stop();

 private:
  struct Period;

  Error start(std::shared_ptr<Period> period, DatagramFn on_datagram, ReadErrorFn on_read_error);

  const char* thread_name_;
  std::mutex lifecycle_mu_;  // held by the opening and stopping calls for their whole run
  mutable std::mutex mu_;    // guards period_
  std::shared_ptr<Period> period_;
};

// The error of opening a socket that is already open.
extern const Error ErrAlreadyOpen;

}  // namespace quillport::net
