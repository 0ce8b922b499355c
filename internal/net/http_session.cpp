#include "internal/net/http_session.h"

#include <boost/asio/co_spawn.hpp>

#include "internal/base/log.h"
#include "internal/base/task.h"

namespace quillport::net::detail {

void handOver(asio::awaitable<void> rest, ConnHold hold, std::string what) {
  const asio::any_io_executor executor = hold.conn().strand;
  // The completion holds the connection's place until the rest has ended.
  asio::co_spawn(executor, std::move(rest),
                 [hold = std::move(hold), what = std::move(what)](const std::exception_ptr& error) {
                   if (error) {
                     log::Printf("Serving {} failed: {}", what, task::ExceptionText(error));
                   }
                 });
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string_view badRequestAnswer(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::error_code(http::error::end_of_stream).category() ||
      ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return {};
  }
  if (ec == http::error::header_limit) {
    return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
           "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
  }
  if (ec == http::error::body_limit) {
    return "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; "
           "charset=utf-8\r\nConnection: close\r\n\r\n413 Request Entity Too Large";
  }
  return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n\r\n400 Bad Request";
}

}  // namespace quillport::net::detail
