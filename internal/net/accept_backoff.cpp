#include "internal/net/accept_backoff.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "internal/base/log.h"

namespace quillport::net {

namespace asio = boost::asio;

bool TemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec == asio::error::would_block || ec == boost::system::errc::too_many_files_open_in_system;
}

AcceptBackoff::AcceptBackoff(const asio::any_io_executor& executor) : timer_(executor) {}

asio::awaitable<void> AcceptBackoff::Wait(const boost::system::error_code& ec,
                                          std::string_view what) {
  if (delay_ == kFirstDelay) log::Printf("{}: {}; retrying", what, ec.message());
  timer_.expires_after(delay_);
  co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  delay_ = std::min<std::chrono::milliseconds>(delay_ * 2, std::chrono::seconds(1));
}

}  // namespace quillport::net
