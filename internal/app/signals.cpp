#include "internal/app/signals.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/app/console_events.h"
#include "internal/base/task.h"

namespace quillport::app {

struct SignalTask::State {
  explicit State(std::function<void()> callback) : on_signal(std::move(callback)) {}
  // Whichever way the first stop request comes, the callback runs once; a later caller waits
  // until it has finished.
  void Stop() { std::call_once(once, on_signal); }

  std::function<void()> on_signal;
  std::once_flag once;
  boost::asio::io_context io;
  boost::asio::signal_set signals{io, SIGINT, SIGTERM};
  std::optional<detail::ConsoleEvents> console_events;
  std::thread thread;
};

SignalTask::SignalTask(std::function<void()> on_signal)
    : state_(std::make_unique<State>(std::move(on_signal))) {
  state_->signals.async_wait([this](const boost::system::error_code& ec, int /*signal*/) {
    if (!ec) state_->Stop();
  });
  state_->console_events.emplace([this] { state_->Stop(); });
  // Caught from here on, also one that came while they were held.
  detail::HoldStopSignals(false);
  // The set stays registered after the first signal, so later ones are swallowed.
  state_->thread =
      std::thread([this] { task::RunLogged("Signal task", [this] { state_->io.run(); }); });
}

SignalTask::~SignalTask() {
  state_->console_events.reset();
  state_->signals.cancel();
  state_->thread.join();
}

void HoldStopSignals() { detail::HoldStopSignals(true); }

}  // namespace quillport::app
