/*
 * Prepares an accepted plain connection for serveHttp: it takes over the socket, registers a way
 * to close it and puts the bytes already examined into the read buffer.
 */
#include "internal/net/session.h"

#include "internal/net/bounded_socket.h"
#include "internal/net/http_session.h"

namespace quillport::net::detail {

asio::awaitable<void> ServePlain(asio::ip::tcp::socket tcp, std::string first_bytes, ConnHold& hold,
                                 SessionContext& context) {
  BoundedSocket socket(std::move(tcp));
  hold.conn().closer = [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  beast::flat_buffer buffer;
  // prepare only makes room; commit turns the copied bytes into readable data, so parsing starts
  // with them and not with the next bytes from the socket.
  buffer.commit(asio::buffer_copy(buffer.prepare(first_bytes.size()), asio::buffer(first_bytes)));
  first_bytes = std::string();  // not kept for the connection's life
  co_await serveHttp(socket, buffer, remote, hold, context);
}

}  // namespace quillport::net::detail
