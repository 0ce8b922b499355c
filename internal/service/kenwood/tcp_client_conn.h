#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/net/event_loop.h"
#include "internal/net/message_conn.h"
#include "internal/net/write_queue.h"

namespace quillport::kenwood {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// One accepted CAT connection as the hub sees it: every message is written to the socket raw,
// whatever its type. Writes go through one queue on the socket's strand, so the hub's writers
// never overlap; the connection's own reader (its handler) reads on that strand too.
class tcpClientConn final : public net::ClientConn,
                            public std::enable_shared_from_this<tcpClientConn>,
                            private net::WriteQueue::Socket {
 public:
  // `socket` must run on a strand of `loop`, which this connection keeps alive.
  tcpClientConn(boost::asio::basic_stream_socket<boost::asio::ip::tcp, Strand> socket,
                std::shared_ptr<net::EventLoop> loop);

  Error Close() override;
  boost::asio::awaitable<Error> WriteMessage(net::MessageType type, std::string data) override;
  bool QueueAhead(net::MessageType type, std::string& data) override;
  void Enqueue(net::MessageType type, std::string data,
               std::function<void(Error)> done = {}) override;

  // For the reader, on the strand: one read of up to `size` bytes. An error (the end of the
  // stream included) may come with bytes, which are then counted.
  boost::asio::awaitable<std::pair<Error, std::size_t>> Read(char* buffer, std::size_t size);
  // Keep-alive probes every `seconds` and no Nagle delay; on the strand. Failures are ignored.
  void Tune(int keep_alive_seconds);
  // "address:port", IPv4-mapped addresses in IPv4 form.
  std::string RemoteAddr() const { return remote_; }
  const Strand& Executor() const { return strand_; }

 private:
  void StartWrite(std::list<net::Outgoing>::iterator first, std::size_t count) override;
  void CloseNow() override;
  std::string LogName() const override { return "Kenwood CAT client " + remote_; }

  std::shared_ptr<net::EventLoop> loop_;  // first member: outlives the socket
  boost::asio::basic_stream_socket<boost::asio::ip::tcp, Strand> socket_;
  Strand strand_;
  std::string remote_;
  net::WriteQueue queue_;
};

// The text of a socket error as the log shows it.
Error SocketError(const boost::system::error_code& ec);

}  // namespace quillport::kenwood
