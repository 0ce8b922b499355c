#include "internal/service/server/lifecycle_calls.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>
#include <vector>

namespace quillport::server {

namespace asio = boost::asio;

LifecycleCalls::LifecycleCalls(RunFn run_on_lifecycle) : run_(std::move(run_on_lifecycle)) {}

asio::awaitable<std::string> LifecycleCalls::Call(std::function<std::string()> work) {
  // Not a coroutine itself: the initiation runs when the caller awaits.
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::string)>(
      [this, work = std::move(work)](auto handler) mutable {
        auto call = std::make_shared<Pending>();
        // Resumed on the coroutine's own executor, never inline on the lifecycle thread.
        auto executor = asio::get_associated_executor(handler);
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        call->resume = [executor, held](std::string reply) {
          asio::post(executor, [held, reply = std::move(reply)]() mutable {
            std::move (*held)(std::move(reply));
          });
        };
        bool open = false;
        {
          std::lock_guard lock(state_->mu);
          open = state_->open;
          if (open) state_->waiting.insert(call);
        }
        if (!open) {
          state_->finish(call, {});
          return;
        }
        run_([state = state_, call, work = std::move(work)] {
          // EndAll runs on this thread too, so no stop comes between this look and the work.
          bool ended = false;
          {
            std::lock_guard lock(state->mu);
            ended = call->ended;
          }
          state->finish(call, ended ? std::string() : work());
        });
      },
      asio::use_awaitable);
}

void LifecycleCalls::Open() {
  std::lock_guard lock(state_->mu);
  state_->open = true;
}

void LifecycleCalls::EndAll() {
  std::vector<std::shared_ptr<Pending>> ended;
  {
    std::lock_guard lock(state_->mu);
    state_->open = false;
    for (const auto& call : state_->waiting) {
      call->ended = true;
      ended.push_back(call);
    }
  }
  for (const auto& call : ended) state_->finish(call, {});
}

void LifecycleCalls::State::finish(const std::shared_ptr<Pending>& call, std::string reply) {
  std::function<void(std::string)> resume;
  {
    std::lock_guard lock(mu);
    waiting.erase(call);
    resume = std::move(call->resume);
  }
  if (!resume) return;
  resume(std::move(reply));
}

}  // namespace quillport::server
