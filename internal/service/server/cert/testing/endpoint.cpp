#include "internal/service/server/cert/testing/endpoint.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <map>
#include <mutex>
#include <thread>

namespace quillport::cert::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string head(const Reply& reply) {
  std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\n" +
                     "Content-Type: application/json\r\n" +
                     "Content-Length: " + std::to_string(reply.body.size()) + "\r\n" +
                     "Connection: close\r\n";
  if (!reply.location.empty()) text += "Location: " + reply.location + "\r\n";
  return text + "\r\n";
}

}  // namespace

struct Endpoint::State {
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  std::map<std::string, Reply> replies;
  int requests = 0;
  unsigned short port = 0;

  Reply replyFor(const std::string& request) {
    // "GET /path HTTP/1.1"
    const auto start = request.find(' ') + 1;
    const auto path = request.substr(start, request.find(' ', start) - start);
    std::lock_guard lock(mu);
    ++requests;
    auto it = replies.find(path);
    return it != replies.end() ? it->second : Answer(404, "not found");
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    auto [handshake_error] =
        co_await stream.async_handshake(asio::ssl::stream_base::server, kAwait);
    if (handshake_error) co_return;
    std::string request;
    auto [read_error, n] =
        co_await asio::async_read_until(stream, asio::dynamic_buffer(request), "\r\n\r\n", kAwait);
    if (read_error) co_return;
    const Reply reply = replyFor(request);
    if (reply.stall) {
      const std::string partial = head(reply) + reply.body.substr(0, reply.body.size() / 2);
      co_await asio::async_write(stream, asio::buffer(partial), kAwait);
      // Held until the client gives up or the endpoint is destroyed.
      std::string ignored;
      co_await asio::async_read_until(stream, asio::dynamic_buffer(ignored), "\n", kAwait);
      co_return;
    }
    const std::string response = head(reply) + reply.body;
    co_await asio::async_write(stream, asio::buffer(response), kAwait);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(kAwait);
      if (error) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

Reply Answer(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

Reply Redirect(std::string location) {
  Reply reply;
  reply.status = 302;
  reply.location = std::move(location);
  return reply;
}

Reply Stall(std::string body) {
  Reply reply = Answer(200, std::move(body));
  reply.stall = true;
  return reply;
}

Endpoint::Endpoint(const std::string& cert_chain_pem, const std::string& key_pem)
    : state_(std::make_unique<State>()) {
  state_->tls.use_certificate_chain(asio::buffer(cert_chain_pem));
  state_->tls.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
  const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(local.protocol());
  state_->acceptor.bind(local);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->io, state_->acceptLoop(), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

Endpoint::~Endpoint() {
  state_->io.stop();
  state_->thread.join();
}

void Endpoint::Set(const std::string& path, Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->replies[path] = std::move(reply);
}

std::string Endpoint::URL() const { return "https://127.0.0.1:" + std::to_string(state_->port); }

int Endpoint::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::string UnusedURL() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return "https://127.0.0.1:" + std::to_string(port);
}

Error UseInServerContext(const std::string& cert_chain_pem, const std::string& key_pem) {
  asio::ssl::context tls(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  tls.use_certificate_chain(asio::buffer(cert_chain_pem), ec);
  if (!ec) tls.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem, ec);
  if (ec) return Error::New(ec.message());
  if (SSL_CTX_check_private_key(tls.native_handle()) != 1) return Error::New("key mismatch");
  return {};
}

}  // namespace quillport::cert::testing
