#include "internal/app/signals.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <thread>

#include "internal/base/task.h"

namespace quillport::app {

struct SignalTask::State {
  boost::asio::io_context io;
  boost::asio::signal_set signals{io, SIGINT, SIGTERM};
  std::thread thread;
};

SignalTask::SignalTask(std::function<void()> on_signal) : state_(std::make_unique<State>()) {
  state_->signals.async_wait([on_signal = std::move(on_signal)](const boost::system::error_code& ec,
                                                                int /*signal*/) {
    if (!ec) on_signal();
  });
  // The set stays registered after the first signal, so later ones are swallowed.
  state_->thread =
      std::thread([this] { task::RunLogged("Signal task", [this] { state_->io.run(); }); });
}

SignalTask::~SignalTask() {
  state_->signals.cancel();
  state_->thread.join();
}

}  // namespace quillport::app
