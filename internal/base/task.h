#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace quillport::task {

// The text of the exception `error` holds.
std::string ExceptionText(const std::exception_ptr& error);

// The completion of a spawned coroutine: an exception that ended it is logged as
// "<what> failed: <text>" and goes no further, so a peer's input never ends the process.
struct LogFailure {
  const char* what;
  void operator()(const std::exception_ptr& error) const;
};

// Runs `loop` (an event loop's run) until it returns without throwing. An exception that
// escapes a handler is logged and the loop goes on serving everything else.
void RunLogged(const char* what, const std::function<void()>& loop);

}  // namespace quillport::task
