#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "internal/service/wsjt/proto/proto.h"

namespace quillport::wsjtclient::wsjtx {

// Every datagram of the feed carries this id and schema number.
inline constexpr std::string_view kID = "QZX";
inline constexpr std::uint32_t kSchema = 2;
inline constexpr std::string_view kVersion = "1.0.0";

// The feed's UDP socket, connected to the destination, and the receive thread that passes
// Reply datagrams on. Stopped or running; every operation may be called in either state.
class Socket {
 public:
  Socket();
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Opens the socket and starts the receive thread; does nothing when already running.
  // Failures are logged and leave the socket stopped.
  void Start(const std::string& host, std::int64_t port,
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
  struct Running;

  void send(proto::Bytes datagram, const char* kind);
  void listen(Running& r);
  void handleDatagram(std::span<const std::uint8_t> datagram);
  std::shared_ptr<Running> detach();

  std::mutex lifecycle_mu_;  // held by Start and Stop for their whole run
  std::mutex mu_;            // guards the two below
  std::shared_ptr<Running> conn_;
  std::function<void(const proto::Reply&)> on_reply_;
};

}  // namespace quillport::wsjtclient::wsjtx
