// libFuzzer target: arbitrary bytes from a peer through one connection's HTTP request parser,
// the upgrade checks and the WebSocket frame reader, over an in-memory socket pair.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/base/log.h"
#include "internal/net/http_session.h"
#include "internal/net/websocket_impl.h"

namespace {

namespace asio = boost::asio;
using quillport::Error;
using Socket = asio::local::stream_protocol::socket;
namespace net = quillport::net;

// Small enough for the fuzzer to reach.
constexpr net::WebSocketLimits kLimits{1024, 16 * 1024};

asio::awaitable<void> echo(std::shared_ptr<net::WebSocket> ws) {
  for (;;) {
    auto message = co_await ws->ReadMessage();
    if (!message.ok()) break;
    co_await ws->WriteMessage(message.value().type, std::move(message.value().data));
  }
  ws->Close();
}

asio::awaitable<void> route(net::Request& r) {
  if (r.Path() != "/ws") {
    co_await r.RespondError(404, "404 page not found");
    co_return;
  }
  auto upgraded = co_await r.Upgrade(net::OriginRule{{"https://console.example"}, true}, kLimits);
  if (!upgraded.ok()) co_return;
  r.HandOver(echo(upgraded.value()));
}

// Reads and drops everything the server answers, so that it never waits on a full socket.
asio::awaitable<void> drain(Socket& socket) {
  char chunk[4096];
  for (;;) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> serve(Socket socket, net::detail::ConnHold& hold,
                            net::detail::SessionContext& context) {
  const asio::ip::tcp::endpoint peer(asio::ip::make_address("127.0.0.1"), 40000);
  boost::beast::flat_buffer buffer;
  co_await net::detail::serveHttp(socket, buffer, peer, hold, context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quillport::log::Capture quiet([](std::string_view) {});
  auto loop = std::make_shared<net::EventLoop>("Fuzz thread");
  asio::io_context& ioc = loop->Context();
  Socket client(ioc), server(ioc);
  asio::local::connect_pair(client, server);
  asio::write(client, asio::buffer(data, size));
  client.shutdown(Socket::shutdown_send);

  net::detail::SessionContext context;
  context.handler = route;
  context.loop = loop;
  // The context outlives the loop's run here: its set needs no owner.
  net::detail::ConnHold hold(
      std::shared_ptr<net::detail::ConnSet>(std::shared_ptr<void>(), &context.conns),
      context.conns.Add(server.get_executor()));
  int running = 2;
  auto ended = [&running](const std::exception_ptr&) { --running; };
  asio::co_spawn(ioc, serve(std::move(server), hold, context), ended);
  asio::co_spawn(ioc, drain(client), ended);
  // The loop's work guard keeps run() from returning: run until both sides have ended.
  while (running > 0) ioc.run_one();
  ioc.poll();
  return 0;
}
