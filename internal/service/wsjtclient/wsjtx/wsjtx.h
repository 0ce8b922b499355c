#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/net/datagram_socket.h"
#include "internal/service/wsjt/proto/proto.h"

namespace quillport::wsjtclient::wsjtx {

// Every datagram of the feed carries this id and schema number.
inline constexpr std::string_view kID = "QZX";
inline constexpr std::uint32_t kSchema = 2;
inline constexpr std::string_view kVersion = "1.0.0";

// The feed's UDP socket, connected to a unicast destination or sending to a multicast group on
// the loopback interface, whose thread passes Reply datagrams on. Stopped or running; every
// operation may be called in either state.
class Socket {
 public:
  Socket();

  // Opens the socket and starts the receive thread; does nothing when already running.
  // A failure is logged, leaves the socket stopped and is returned.
  Error Start(const std::string& host, std::int64_t port,
              std::function<void(const proto::Reply&)> reply);
  // Closes the socket and joins the receive thread; logs "WSJT-X client stopped" every time.
  void Stop();

  // Each builds one datagram; while stopped it is dropped without a word.
  void SendHeartbeat();
  void SendDecode(const proto::Decode& d, std::string_view mode);
  void SendStatus(const proto::Status& s);
  void SendQSOLogged(const proto::QSO& q);
  void SendLoggedADIF(std::string_view adif);

 private:
  void send(proto::Bytes datagram, const char* kind);
  void handleDatagram(std::span<const std::uint8_t> datagram);

  std::mutex mu_;  // guards on_reply_
  std::function<void(const proto::Reply&)> on_reply_;
  net::DatagramSocket socket_;  // last member: stopped first
};

}  // namespace quillport::wsjtclient::wsjtx
