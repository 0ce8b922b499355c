#include "internal/net/testing/ws_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

namespace quillport::net::testing {

namespace asio = boost::asio;

struct WsClient::Loop {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread{[this] { ioc.run(); }};

  ~Loop() {
    work.reset();
    thread.join();
  }
};

namespace {

// Runs the awaitable that `op` returns on `ioc`'s thread; its result, when it comes.
template <class Op>
auto start(asio::io_context& ioc, Op op) {
  using R = typename std::invoke_result_t<Op&>::value_type;
  auto done = std::make_shared<std::promise<R>>();
  asio::co_spawn(
      ioc,
      [op = std::move(op), done]() mutable -> asio::awaitable<void> {
        try {
          done->set_value(co_await op());
        } catch (...) {
          done->set_exception(std::current_exception());
        }
      },
      asio::detached);
  return done->get_future();
}

// The result of `op`, for at most `timeout`: then `peer` is dropped, which ends the operation,
// and the result is a "timeout" error.
template <class Op>
auto call(asio::io_context& ioc, Op op, std::chrono::milliseconds timeout,
          const std::shared_ptr<WsPeer>& peer) {
  auto done = start(ioc, std::move(op));
  using R = decltype(done.get());
  if (done.wait_for(timeout) == std::future_status::ready) return done.get();
  asio::post(ioc, [peer] { peer->Abort(); });
  done.wait();
  return R(Error::New("timeout"));
}

}  // namespace

WsClient::WsClient() : loop_(std::make_unique<Loop>()) {}

WsClient::~WsClient() {
  if (peer_) asio::post(loop_->ioc, [peer = std::move(peer_)] { peer->Abort(); });
}

Result<std::unique_ptr<WsClient>> WsClient::Connect(std::uint16_t port, std::string target,
                                                    const WsOptions& options, HttpReply* refusal) {
  std::unique_ptr<WsClient> client(new WsClient());
  auto ex = client->loop_->ioc.get_executor();
  // WsPeer::Connect has a time limit of its own.
  auto peer = start(client->loop_->ioc, [=] {
                return WsPeer::Connect(ex, port, target, options, refusal);
              }).get();
  if (!peer.ok()) return peer.error();
  client->peer_ = std::move(peer.value());
  return client;
}

// The data is copied on the calling thread and only moved on the io thread: a test may make
// large allocations fail on every thread but its own.
Error WsClient::Send(std::string_view data, bool binary) {
  return call(
      loop_->ioc,
      [peer = peer_, type = binary ? kBinaryMessage : kTextMessage,
       data = std::string(data)]() mutable { return peer->Send(type, std::move(data)); },
      10s, peer_);
}

Result<Message> WsClient::Read(std::chrono::milliseconds timeout) {
  return call(
      loop_->ioc, [peer = peer_] { return peer->Read(); }, timeout, peer_);
}

Error WsClient::Ping(std::string_view data) {
  return call(
      loop_->ioc,
      [peer = peer_, data = std::string(data)]() mutable { return peer->Ping(std::move(data)); },
      10s, peer_);
}

// Read on the io thread by calls that have ended; nothing runs there between calls.
std::vector<std::string> WsClient::Pongs() const { return peer_->Pongs(); }

Result<std::uint16_t> WsClient::Close(std::uint16_t code, std::chrono::milliseconds timeout) {
  return call(
      loop_->ioc, [peer = peer_, code, timeout] { return peer->Close(code, timeout); }, timeout,
      peer_);
}

}  // namespace quillport::net::testing
