#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "internal/base/peer_lines.h"
#include "internal/net/endpoint.h"

namespace quillport::net {

// The connections that other computers hold open, over every listener of the program: at most
// `per_address` from one address and `total` in all, so that hosts on the LAN can never take the
// descriptors and memory that this computer's console and applications need. Connections from
// loopback are neither counted nor refused. Safe from any thread.
class RemoteQuota {
 public:
  // One admitted connection's place, given back when the ticket goes.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();

   private:
    friend class RemoteQuota;
    Ticket(RemoteQuota* quota, boost::asio::ip::address address)
        : quota_(quota), address_(std::move(address)) {}

    RemoteQuota* quota_ = nullptr;  // null: nothing counted
    boost::asio::ip::address address_;
  };

  RemoteQuota(std::size_t per_address, std::size_t total);

  // The program's own: 32 connections per address and 128 in all, or a quarter of the
  // descriptors the process may open if that is fewer.
  static RemoteQuota& Program();

  // Admits one connection from `address`, or says why not: "32 connections from 10.0.0.7
  // are open" or "128 connections from other computers are open".
  bool Admit(const boost::asio::ip::address& address, Ticket& ticket, std::string& refusal);

  // Connections counted now, from `address` and in all.
  std::size_t From(const boost::asio::ip::address& address) const;
  std::size_t Total() const;

 private:
  void release(const boost::asio::ip::address& address);

  const std::size_t per_address_;
  const std::size_t total_cap_;
  mutable std::mutex mu_;
  std::map<boost::asio::ip::address, std::size_t> open_;
  std::size_t total_ = 0;
};

// Admits the peer of a socket just accepted (by `service`: "" for the local port, "Kenwood CAT "
// for its port) into the program's quota, or closes the socket with one line kept to the peer's
// burst: "Refused a connection from 192.0.2.7:50412: 32 connections from 192.0.2.7 are open".
template <class Socket>
bool AdmitAccepted(Socket& socket, RemoteQuota::Ticket& ticket, const char* service) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return false;  // gone already
  std::string refusal;
  if (RemoteQuota::Program().Admit(peer.address(), ticket, refusal)) return true;
  log::Peers().Printf(Unmapped(peer.address()).to_string(), "Refused a {}connection from {}: {}",
                      service, EndpointText(peer), refusal);
  socket.close(ec);
  return false;
}

}  // namespace quillport::net
