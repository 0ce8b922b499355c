#include "internal/service/kenwood/platform.h"

// After platform.h, which brings winsock2.h: mstcpip.h needs its types.
#include <mstcpip.h>

namespace quillport::kenwood {

void setKeepAlivePeriod(boost::asio::ip::tcp::socket::native_handle_type handle, int seconds) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(seconds) * 1000;
  values.keepaliveinterval = static_cast<ULONG>(seconds) * 1000;
  DWORD returned = 0;
  WSAIoctl(handle, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
           nullptr);
}

}  // namespace quillport::kenwood
