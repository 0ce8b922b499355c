/*
 * Splits a request's target into path and query, and builds plain-text error answers on top of the
 * virtual Respond. The returned views point into what Target returns.
 */
#include "internal/net/request.h"

namespace quillport::net {

std::string_view Request::Path() const {
  std::string_view target = Target();
  // An absolute target ("http://host/path") keeps only its path.
  if (const std::size_t scheme = target.find("://");
      scheme != std::string_view::npos &&
      target.substr(0, scheme).find('/') == std::string_view::npos) {
    const std::size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target.substr(0, target.find('?'));
}

std::string_view Request::Query() const {
  const std::string_view target = Target();
  const std::size_t mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

boost::asio::awaitable<Error> Request::RespondError(unsigned status, std::string_view text,
                                                    Headers headers) {
  headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  headers.emplace_back("X-Content-Type-Options", "nosniff");
  co_return co_await Respond(status, std::string(text) + "\n", std::move(headers));
}

}  // namespace quillport::net
