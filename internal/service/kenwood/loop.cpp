/*
 * Runs an io_context on its own thread until Finish drops the work guard.
 */
#include "internal/service/kenwood/loop.h"

#include "internal/base/task.h"

namespace quillport::kenwood {

Loop::Loop() : work_(boost::asio::make_work_guard(ioc_)) {
  thread_ = std::thread([this] { task::RunLogged("Kenwood CAT thread", [this] { ioc_.run(); }); });
}

Loop::~Loop() { Finish(); }

void Loop::Finish() {
  {
    std::lock_guard lock(mu_);
    if (!open_) return;
    open_ = false;
    work_.reset();
  }
  // Joined outside the lock, because work still running may call Post, which takes it.
  if (thread_.joinable()) thread_.join();
}

}  // namespace quillport::kenwood
