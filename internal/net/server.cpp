/*
 * Accepts TCP connections on one port and serves TLS and plain HTTP there, choosing by the first
 * bytes each client sends. Listen opens the port, Run starts the accept loop on the single loop
 * thread, and every accepted socket gets a coroutine of its own that classifies it and passes it
 * to ServeTLS or ServePlain. The coroutines share State through shared_ptr, so it outlives the
 * Server object while any of them still runs. Shutdown stops accepting, waits for connections up
 * to a deadline, then closes the rest.
 */
#include "internal/net/server.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/net/detect.h"
#include "internal/net/errors.h"
#include "internal/net/event_loop.h"
#include "internal/net/listener.h"
#include "internal/net/prompt_ack.h"
#include "internal/net/remote_quota.h"
#include "internal/net/session.h"

namespace quillport::net {

namespace asio = boost::asio;
using asio::ip::tcp;

// The acceptor is built on the loop's context, so loop must stay declared before it: members are
// initialized in declaration order and destroyed in reverse.
struct Server::State {
  State(Handler handler, AcceptErrorFn on_error, const ConnectionTimeouts& timeouts)
      : loop(std::make_shared<EventLoop>("Server thread", /*single_threaded=*/true)),
        acceptor(loop->Context()),
        on_accept_error(std::move(on_error)) {
    session.handler = std::move(handler);
    session.loop = loop;
    session.timeouts = timeouts;
  }

  std::shared_ptr<EventLoop> loop;  // its one thread serializes every connection's work
  tcp::acceptor acceptor;
  std::optional<asio::ssl::context> tls;
  detail::SessionContext session;
  AcceptErrorFn on_accept_error;
  std::string address;  // ":port", for error texts
};

namespace {

// Examines the first bytes of one connection and hands it to the side that speaks them.
asio::awaitable<void> serveConnection(tcp::socket socket, RemoteQuota::Ticket quota,
                                      std::shared_ptr<Server::State> state);

}  // namespace

namespace {

asio::awaitable<void> acceptLoop(std::shared_ptr<Server::State> state) {
  const std::string context = "accept tcp " + state->address;
  tcp::acceptor& acceptor = state->acceptor;
  // Made apart from the co_await: g++ 12 destroys the lambdas of a co_await expression twice.
  auto loop = AcceptLoop(
      acceptor, [&acceptor] { return acceptor.get_executor(); }, context, "",
      [state](tcp::socket socket, RemoteQuota::Ticket quota) {
        // Taken before the call, since the order in which arguments are evaluated is unspecified
        // and the socket is moved from in one of them.
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serveConnection(std::move(socket), std::move(quota), state),
                       task::LogFailure{"Connection"});
      });
  const boost::system::error_code ec = co_await std::move(loop);
  // The callback runs on the loop thread whenever accepting ends. A closed acceptor, as after
  // Shutdown, is reported as ErrClosed, so that the owner can tell it from a real failure.
  state->on_accept_error(IsClosedSocket(ec)
                             ? Error::Wrap(context, ErrClosed)
                             : Error::New(fmt::format("{}: {}", context, ec.message())));
}

// Reads until the first bytes tell the protocol. Its own coroutine, so that its buffer is not
// kept for the connection's whole life.
asio::awaitable<Protocol> readFirstBytes(tcp::socket& socket, std::string& first) {
  char chunk[1024];
  Protocol protocol = Protocol::kNeedMore;
  while (protocol == Protocol::kNeedMore) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // These bytes are gone from the socket, so they are collected here and handed on to the
    // protocol's server, which needs them as the start of its input.
    first.append(chunk, n);
    // An error counts as the end of input, which turns an unfinished prefix such as "GE" into
    // kUnknown and ends the loop.
    protocol = Classify(first, static_cast<bool>(ec));
  }
  co_return protocol;
}

asio::awaitable<void> serveConnection(tcp::socket socket, RemoteQuota::Ticket quota,
                                      std::shared_ptr<Server::State> state) {
  auto& conns = state->session.conns;
  std::shared_ptr<detail::Conn> added = conns.Add(socket.get_executor());
  // Without a place in the set the coroutine just ends, which closes the socket and gives the
  // quota ticket back.
  if (!added) co_return;
  added->quota = std::move(quota);
  // This shared_ptr points at the set but shares ownership of the whole State, so the set cannot
  // go while the connection is held.
  detail::ConnHold hold(std::shared_ptr<detail::ConnSet>(state, &conns), std::move(added));
  detail::Conn& conn = hold.conn();
  conn.closer = [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  // The deadline covers the wait for the first bytes, so it has to be armed before anything is
  // read.
  conn.Arm(state->session.timeouts.first_bytes);

  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  AckEverySegment(socket.native_handle());

  // A silent client keeps only its own coroutine waiting, until its deadline.
  std::string first;
  const Protocol protocol = co_await readFirstBytes(socket, first);
  switch (protocol) {
    case Protocol::kTLS:
      co_await detail::ServeTLS(std::move(socket), std::move(first), hold, state->session);
      break;
    case Protocol::kHTTP:
      co_await detail::ServePlain(std::move(socket), std::move(first), hold, state->session);
      break;
    default:
      break;  // closed with the socket
  }
}

}  // namespace

Server::Server(Handler handler, AcceptErrorFn on_accept_error, const ConnectionTimeouts& timeouts)
    : state_(std::make_shared<State>(std::move(handler), std::move(on_accept_error), timeouts)) {}

Server::~Server() { Shutdown(std::chrono::steady_clock::duration::zero()); }

Error Server::Listen(std::uint16_t port) {
  if (const auto ec = ListenOnEveryAddress(state_->acceptor, port)) {
    if (ec == asio::error::address_in_use) {
      return Error::Wrap(fmt::format("listen tcp :{}", port), ErrAddressInUse);
    }
    return Error::New(fmt::format("listen tcp :{}: {}", port, ec.message()));
  }
  boost::system::error_code ec;
  // Asking the socket gives the real port even when the caller passed 0 and the system chose one.
  port_ = state_->acceptor.local_endpoint(ec).port();
  state_->address = fmt::format(":{}", port_);
  return {};
}

// The new context is built aside and installed only when both chain and key have loaded, so a
// failure leaves the previous certificate in place. Failures come back as an Error, including
// exceptions thrown while the context is made.
Error Server::UseCertificate(const std::string& chain_pem, const std::string& key_pem) {
  try {
    asio::ssl::context context(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    context.use_certificate_chain(asio::buffer(chain_pem), ec);
    if (!ec) context.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem, ec);
    if (ec) return Error::New(ec.message());
    state_->tls.emplace(std::move(context));
    state_->session.tls = &*state_->tls;
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  return {};
}

void Server::Run() {
  // Does nothing on a second call, or when Listen has not opened the acceptor.
  if (state_->loop->Started() || !state_->acceptor.is_open()) return;
  asio::co_spawn(state_->loop->Context(), acceptLoop(state_), task::LogFailure{"Accept loop"});
  state_->loop->Start();
}

void Server::Shutdown(std::chrono::steady_clock::duration grace) {
  // Fixed first, so that the time spent on the steps below counts against the grace period.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  if (!state_->loop->Started()) {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
    return;
  }
  // Once the loop runs, the acceptor is used on its thread, so the close is posted there; the
  // lambda holds State until it has run.
  state_->loop->Post([state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
  auto& conns = state_->session.conns;
  conns.BeginShutdown();
  // Connections get until the deadline to end by themselves; only then does CloseAll cut off those
  // left, and the loop is finished last because closing them still needs it.
  conns.WaitUntilQuiet(deadline);
  conns.CloseAll();
  state_->loop->Finish();
}

}  // namespace quillport::net
