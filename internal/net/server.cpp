#include "internal/net/server.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/net/accept_backoff.h"
#include "internal/net/detect.h"
#include "internal/net/errors.h"
#include "internal/net/event_loop.h"
#include "internal/net/platform.h"
#include "internal/net/session.h"

namespace quillport::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::shared_ptr<EventLoop> makeLoop() {
  return std::make_shared<EventLoop>("Server thread", /*single_threaded=*/true);
}

}  // namespace

struct Server::State {
  State(Handler handler, AcceptErrorFn on_error, const ConnectionTimeouts& timeouts)
      : loops{makeLoop()}, acceptor(loops[0]->Context()), on_accept_error(std::move(on_error)) {
    session.handler = std::move(handler);
    session.timeouts = timeouts;
  }

  // The loop serving `executor`, if it is one of ours.
  std::shared_ptr<EventLoop> loopOf(const asio::any_io_executor& executor) const {
    if (!executor) return nullptr;
    const asio::execution_context* context = &asio::query(executor, asio::execution::context);
    for (const auto& loop : loops) {
      if (context == &loop->Context()) return loop;
    }
    return nullptr;
  }

  // Fixed once Run has started them. The first also accepts.
  std::vector<std::shared_ptr<EventLoop>> loops;
  std::size_t next_loop = 0;  // accept loop only
  tcp::acceptor acceptor;
  std::optional<asio::ssl::context> tls;
  detail::SessionContext session;
  PlacementFn placement;
  AcceptErrorFn on_accept_error;
  std::string address;  // ":port", for error texts
};

namespace {

// Examines the first bytes of one connection and hands it to the side that speaks them.
asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<Server::State> state,
                                      std::shared_ptr<EventLoop> loop);

}  // namespace

namespace {

asio::awaitable<void> acceptLoop(std::shared_ptr<Server::State> state) {
  AcceptBackoff backoff(state->acceptor.get_executor());
  for (;;) {
    std::shared_ptr<EventLoop> loop = state->loops[state->next_loop++ % state->loops.size()];
    auto [ec, accepted] = co_await state->acceptor.async_accept(
        loop->Context(), asio::as_tuple(asio::use_awaitable));
    if (ec && TemporaryAcceptError(ec)) {
      co_await backoff.Wait(ec, "accept tcp " + state->address);
      continue;
    }
    if (ec) {
      const std::string context = "accept tcp " + state->address;
      state->on_accept_error(detail::isClosedSocket(ec)
                                 ? Error::Wrap(context, ErrClosed)
                                 : Error::New(fmt::format("{}: {}", context, ec.message())));
      co_return;
    }
    backoff.Reset();
    tcp::socket socket(std::move(accepted));
    asio::io_context& context = loop->Context();
    asio::co_spawn(context, serveConnection(std::move(socket), state, std::move(loop)),
                   task::LogFailure{"Connection"});
  }
}

// The target of the request line at the start of `bytes`; empty while the line is incomplete.
std::string_view requestTarget(std::string_view bytes) {
  const std::size_t line_end = bytes.find('\n');
  if (line_end == std::string_view::npos) return {};
  const std::string_view line = bytes.substr(0, line_end);
  const std::size_t start = line.find(' ');
  if (start == std::string_view::npos) return {};
  const std::size_t end = line.find(' ', start + 1);
  if (end == std::string_view::npos) return {};
  return line.substr(start + 1, end - start - 1);
}

// The loop the placement rule chooses for a plain connection, when it is another one.
std::shared_ptr<EventLoop> chosenLoop(const Server::State& state, const std::string& first_bytes,
                                      const std::shared_ptr<EventLoop>& current) {
  if (!state.placement) return nullptr;
  const std::string_view target = requestTarget(first_bytes);
  if (target.empty()) return nullptr;
  std::shared_ptr<EventLoop> chosen = state.loopOf(state.placement(target));
  return chosen == current ? nullptr : chosen;
}

// The same socket, served by `loop`; false, with the socket left where it was, when the system
// cannot move it.
bool moveSocket(tcp::socket& socket, EventLoop& loop) {
  boost::system::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return false;
  const tcp::socket::native_handle_type handle = socket.release(ec);
  if (ec) return false;
  tcp::socket moved(loop.Context());
  moved.assign(local.protocol(), handle, ec);
  if (ec) {
    socket.assign(local.protocol(), handle, ec);
    return false;
  }
  socket = std::move(moved);
  return true;
}

asio::awaitable<void> servePlainConnection(tcp::socket socket, std::string first_bytes,
                                           std::shared_ptr<Server::State> state,
                                           std::shared_ptr<EventLoop> loop);

asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<Server::State> state,
                                      std::shared_ptr<EventLoop> loop) {
  auto& conns = state->session.conns;
  std::shared_ptr<detail::Conn> conn = conns.Add(loop);
  if (!conn) co_return;
  struct Guard {
    detail::ConnSet& conns;
    const std::shared_ptr<detail::Conn>& conn;
    ~Guard() { conns.Remove(conn); }
  } guard{conns, conn};
  conn->closer = [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  conn->Arm(state->session.timeouts.first_bytes);

  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);

  // A silent client keeps only its own coroutine waiting, until its deadline.
  std::string first;
  char chunk[1024];
  Protocol protocol = Protocol::kNeedMore;
  while (protocol == Protocol::kNeedMore) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    first.append(chunk, n);
    protocol = Classify(first, static_cast<bool>(ec));
  }
  switch (protocol) {
    case Protocol::kTLS:
      co_await detail::ServeTLS(std::move(socket), std::move(first), *conn, state->session);
      break;
    case Protocol::kHTTP:
      if (auto other = chosenLoop(*state, first, loop)) {
        // Read nothing more here: the connection is examined again where it goes.
        conn->Disarm();
        if (moveSocket(socket, *other)) {
          other->Post([socket = std::make_shared<tcp::socket>(std::move(socket)),
                       first = std::move(first), state, other]() mutable {
            asio::io_context& context = other->Context();
            asio::co_spawn(context,
                           servePlainConnection(std::move(*socket), std::move(first), state, other),
                           task::LogFailure{"Connection"});
          });
          break;
        }
        conn->Arm(state->session.timeouts.first_bytes);
      }
      co_await detail::ServePlain(std::move(socket), std::move(first), *conn, state->session);
      break;
    default:
      break;  // closed with the socket
  }
}

// A plain connection moved here from the loop that accepted it.
asio::awaitable<void> servePlainConnection(tcp::socket socket, std::string first_bytes,
                                           std::shared_ptr<Server::State> state,
                                           std::shared_ptr<EventLoop> loop) {
  auto& conns = state->session.conns;
  const std::shared_ptr<detail::Conn> conn = conns.Add(std::move(loop));
  if (!conn) co_return;
  struct Guard {
    detail::ConnSet& conns;
    const std::shared_ptr<detail::Conn>& conn;
    ~Guard() { conns.Remove(conn); }
  } guard{conns, conn};
  co_await detail::ServePlain(std::move(socket), std::move(first_bytes), *conn, state->session);
}

}  // namespace

Server::Server(Handler handler, AcceptErrorFn on_accept_error, const ConnectionTimeouts& timeouts)
    : state_(std::make_shared<State>(std::move(handler), std::move(on_accept_error), timeouts)) {}

Server::~Server() { Shutdown(std::chrono::steady_clock::duration::zero()); }

Error Server::Listen(std::uint16_t port) {
  tcp::acceptor& acceptor = state_->acceptor;
  boost::system::error_code ec;
  tcp::endpoint endpoint(tcp::v6(), port);
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    // No IPv6 on this system: IPv4 alone.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    endpoint = tcp::endpoint(tcp::v4(), port);
    ec.clear();
    acceptor.open(tcp::v4(), ec);
  }
  if (!ec && detail::reuseAddressOnListen()) {
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return Error::New(fmt::format("listen tcp :{}: {}", port, ec.message()));
  }
  port_ = acceptor.local_endpoint(ec).port();
  state_->address = fmt::format(":{}", port_);
  return {};
}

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

void Server::SetPlacement(PlacementFn placement) { state_->placement = std::move(placement); }

void Server::Run(unsigned threads) {
  auto& loops = state_->loops;
  if (loops[0]->Started() || !state_->acceptor.is_open()) return;
  while (loops.size() < std::max(1u, threads)) loops.push_back(makeLoop());
  asio::co_spawn(state_->acceptor.get_executor(), acceptLoop(state_),
                 task::LogFailure{"Accept loop"});
  for (const auto& loop : loops) loop->Start();
}

void Server::Shutdown(std::chrono::steady_clock::duration grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  auto& loops = state_->loops;
  if (!loops[0]->Started()) {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
    return;
  }
  loops[0]->Post([state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
  auto& conns = state_->session.conns;
  conns.BeginShutdown();
  conns.WaitUntilQuiet(deadline);
  conns.CloseAll();
  for (const auto& loop : loops) loop->Finish();
}

unsigned DefaultThreads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

}  // namespace quillport::net
