#pragma once

#include <functional>
#include <memory>

namespace quillport::app {

// Catches SIGINT and SIGTERM from construction on, and on Windows the console's stop events
// (Ctrl+C, Ctrl+Break, closing the console, log-off, shutdown). On the first one it calls
// `on_signal` once, on a thread of its own; later ones are still caught and have no effect.
class SignalTask {
 public:
  // Releases the signals HoldStopSignals held: one that came meanwhile is caught now.
  explicit SignalTask(std::function<void()> on_signal);
  ~SignalTask();
  SignalTask(const SignalTask&) = delete;
  SignalTask& operator=(const SignalTask&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Holds SIGINT and SIGTERM back, in the calling thread and every thread it starts from now on
// (those keep them held), until that thread makes a SignalTask: a stop request sent as soon as
// the program says it is up then ends it cleanly instead of killing it. Called first in main,
// before any thread starts. Windows' stop events wait for their handler by themselves: nothing
// to do there.
void HoldStopSignals();

}  // namespace quillport::app
