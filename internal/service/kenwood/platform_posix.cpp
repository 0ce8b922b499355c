/*
 * Sets the TCP keep-alive idle time and probe interval, each where the system has an option for
 * it.
 */
#include "internal/service/kenwood/platform.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace quillport::kenwood {

void setKeepAlivePeriod(boost::asio::ip::tcp::socket::native_handle_type handle, int seconds) {
#if defined(TCP_KEEPIDLE)
  setsockopt(handle, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
#elif defined(TCP_KEEPALIVE)
  // Some systems, macOS among them, give the idle time this name.
  setsockopt(handle, IPPROTO_TCP, TCP_KEEPALIVE, &seconds, sizeof seconds);
#endif
#if defined(TCP_KEEPINTVL)
  setsockopt(handle, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
#endif
}

}  // namespace quillport::kenwood
