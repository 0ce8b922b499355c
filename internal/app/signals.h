#pragma once

#include <functional>
#include <memory>

namespace quillport::app {

// Catches SIGINT and SIGTERM from construction on, and on Windows the console's stop events
// (Ctrl+C, Ctrl+Break, closing the console, log-off, shutdown). On the first one it calls
// `on_signal` once, on a thread of its own; later ones are still caught and have no effect.
class SignalTask {
 public:
  explicit SignalTask(std::function<void()> on_signal);
  ~SignalTask();
  SignalTask(const SignalTask&) = delete;
  SignalTask& operator=(const SignalTask&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillport::app
