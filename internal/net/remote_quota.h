#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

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

}  // namespace quillport::net
