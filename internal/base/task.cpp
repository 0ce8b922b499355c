#include "internal/base/task.h"

#include "internal/base/log.h"

namespace quillport::task {

std::string ExceptionText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void LogFailure::operator()(const std::exception_ptr& error) const {
  if (error) log::Printf("{} failed: {}", what, ExceptionText(error));
}

void RunLogged(const char* what, const std::function<void()>& loop) {
  for (;;) {
    try {
      loop();
      return;
    } catch (...) {
      LogFailure{what}(std::current_exception());
    }
  }
}

}  // namespace quillport::task
