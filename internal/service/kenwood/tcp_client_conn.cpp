#include "internal/service/kenwood/tcp_client_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <utility>

#include "internal/base/task.h"
#include "internal/net/endpoint.h"
#include "internal/net/errors.h"
#include "internal/service/kenwood/platform.h"

namespace quillport::kenwood {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

}  // namespace

Error SocketError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return Error::New("EOF");
  if (net::detail::isClosedSocket(ec)) return net::ErrClosed;
  return Error::New(ec.message());
}

tcpClientConn::tcpClientConn(asio::basic_stream_socket<tcp, Strand> socket,
                             std::shared_ptr<Loop> loop)
    : loop_(std::move(loop)), socket_(std::move(socket)), strand_(socket_.get_executor()) {
  boost::system::error_code ec;
  if (auto remote = socket_.remote_endpoint(ec); !ec) remote_ = net::EndpointText(remote);
  if (auto local = socket_.local_endpoint(ec); !ec) local_ = net::EndpointText(local);
}

Error tcpClientConn::Close() {
  loop_->Post(strand_, [self = shared_from_this()] {
    self->closed_ = true;
    boost::system::error_code ignored;
    self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
    self->socket_.close(ignored);
  });
  return {};
}

void tcpClientConn::Enqueue(std::int64_t /*type*/, std::string data,
                            std::function<void(Error)> done) {
  auto item = std::make_shared<Item>(Item{std::move(data), std::move(done)});
  if (!loop_->Post(strand_, [self = shared_from_this(), item] { self->push(std::move(*item)); })) {
    // The loop is finishing: the socket is closed or about to be.
    if (item->done) item->done(net::ErrClosed);
  }
}

// Not a coroutine: g++ 12 destroys a lambda passed by value inside a co_await expression twice.
asio::awaitable<Error> tcpClientConn::WriteMessage(std::int64_t type, std::string data) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Error)>(
      [self = shared_from_this(), type](auto handler, std::string data) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto target = asio::prefer(asio::get_associated_executor(*shared),
                                   asio::execution::outstanding_work.tracked);
        // The result goes back to the writer's own executor.
        self->Enqueue(type, std::move(data), [shared, target](Error err) {
          asio::post(target, [shared, err = std::move(err)]() mutable {
            std::move (*shared)(std::move(err));
          });
        });
      },
      asio::use_awaitable, std::move(data));
}

asio::awaitable<std::pair<Error, std::size_t>> tcpClientConn::Read(char* buffer, std::size_t size) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer, size),
                                                  asio::as_tuple(asio::use_awaitable));
  co_return std::pair{ec ? SocketError(ec) : Error{}, n};
}

void tcpClientConn::Tune(int keep_alive_seconds) {
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  socket_.set_option(asio::socket_base::keep_alive(true), ignored);
  if (socket_.is_open()) setKeepAlivePeriod(socket_.native_handle(), keep_alive_seconds);
}

void tcpClientConn::push(Item item) {
  if (closed_) {
    if (item.done) item.done(net::ErrClosed);
    return;
  }
  queue_.push_back(std::move(item));
  if (writing_) return;
  writing_ = true;
  asio::co_spawn(strand_, writeLoop(shared_from_this()), task::LogFailure{"Kenwood CAT write"});
}

asio::awaitable<void> tcpClientConn::writeLoop(std::shared_ptr<tcpClientConn> self) {
  while (!self->queue_.empty()) {
    Item item = std::move(self->queue_.front());
    self->queue_.pop_front();
    Error err;
    if (self->closed_) {
      err = net::ErrClosed;
    } else if (!item.data.empty()) {
      auto [ec, n] = co_await asio::async_write(self->socket_, asio::buffer(item.data),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) err = SocketError(ec);
    }
    if (item.done) item.done(std::move(err));
  }
  self->writing_ = false;
}

}  // namespace quillport::kenwood
