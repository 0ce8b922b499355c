/*
 * Carries the hub's messages to one CAT program's socket and the program's bytes to the handler
 * that reads them. Close, Enqueue, QueueAhead and WriteMessage only pass work to the write queue,
 * which comes back through StartWrite with a run of messages and through CloseNow. StartWrite
 * reports the end of each run to queue_.Written. The requests pass shared_from_this, so a
 * shared_ptr must own the object.
 */
#include "internal/service/kenwood/tcp_client_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "internal/net/endpoint.h"
#include "internal/net/errors.h"
#include "internal/net/prompt_ack.h"
#include "internal/service/kenwood/platform.h"

namespace quillport::kenwood {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

template <typename Socket>
std::string remoteText(const Socket& socket) {
  // A peer that has already gone gives an empty text instead of an exception.
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string() : net::EndpointText(endpoint);
}

}  // namespace

Error SocketError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return Error::New("EOF");
  if (net::IsClosedSocket(ec)) return net::ErrClosed;
  return Error::New(ec.message());
}

tcpClientConn::tcpClientConn(asio::basic_stream_socket<tcp, Strand> socket,
                             std::shared_ptr<net::EventLoop> loop)
    : loop_(std::move(loop)),
      socket_(std::move(socket)),
      strand_(socket_.get_executor()),
      remote_(remoteText(socket_)),
      // The radio's answers are small and a CAT program reads them as they come.
      queue_(loop_, strand_, *this, std::numeric_limits<std::size_t>::max()) {}

Error tcpClientConn::Close() {
  queue_.Close(shared_from_this());
  return {};
}

void tcpClientConn::Enqueue(net::MessageType type, std::string data,
                            std::function<void(Error)> done) {
  queue_.Enqueue(shared_from_this(), net::Outgoing{type, std::move(data), 0, {}, std::move(done)});
}

bool tcpClientConn::QueueAhead(net::MessageType type, std::string& data) {
  return queue_.QueueAhead(shared_from_this(), type, data);
}

asio::awaitable<Error> tcpClientConn::WriteMessage(net::MessageType type, std::string data) {
  return queue_.Write(shared_from_this(), net::Outgoing{type, std::move(data), 0, {}, {}});
}

asio::awaitable<std::pair<Error, std::size_t>> tcpClientConn::Read(char* buffer, std::size_t size) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer, size),
                                                  asio::as_tuple(asio::use_awaitable));
  // A set command gets no answer: its ACK is not left to the delayed-ACK timer, which would
  // hold the CAT program's next command.
  if (!ec) net::AckNow(socket_.native_handle());
  co_return std::pair{ec ? SocketError(ec) : Error{}, n};
}

void tcpClientConn::Tune(int keep_alive_seconds) {
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  socket_.set_option(asio::socket_base::keep_alive(true), ignored);
  if (socket_.is_open()) {
    setKeepAlivePeriod(socket_.native_handle(), keep_alive_seconds);
    net::AckEverySegment(socket_.native_handle());
  }
}

// Every message goes out raw, whatever its type.
void tcpClientConn::StartWrite(std::list<net::Outgoing>::iterator first, std::size_t count) {
  // The array is on the heap because it must last until the write completes. Its entries point
  // into the queue's own strings, which must stay in place until Written.
  auto buffers = std::make_unique<std::vector<asio::const_buffer>>();
  buffers->reserve(count);
  for (std::size_t i = 0; i < count; ++i, ++first) {
    if (!first->data.empty()) buffers->push_back(asio::buffer(first->data));
  }
  if (buffers->empty()) {
    // Only empty messages: nothing goes to the socket. The completion is posted, so Written does
    // not run inside StartWrite.
    asio::post(strand_, [self = shared_from_this()] { self->queue_.Written({}); });
    return;
  }
  // Taken before the pointer moves into the handler; the move leaves the array where it is, so the
  // view stays valid.
  const std::span<const asio::const_buffer> view(*buffers);
  asio::async_write(socket_, view,
                    [self = shared_from_this(), buffers = std::move(buffers)](
                        const boost::system::error_code& ec, std::size_t) {
                      self->queue_.Written(ec ? SocketError(ec) : Error{});
                    });
}

// Closing also ends a read or write still pending, with an error, so the reader wakes up.
void tcpClientConn::CloseNow() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace quillport::kenwood
