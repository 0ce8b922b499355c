#pragma once

#include <functional>

namespace quillport::app::detail {

// On Windows, while alive, Ctrl+C, Ctrl+Break, closing the console, log-off and shutdown call
// `on_event` on the system's handler thread, and the system waits until it has returned (it
// ends the process once the handler returns from the last three). Elsewhere it does nothing:
// those arrive as signals.
class ConsoleEvents {
 public:
  explicit ConsoleEvents(std::function<void()> on_event);
  ~ConsoleEvents();
  ConsoleEvents(const ConsoleEvents&) = delete;
  ConsoleEvents& operator=(const ConsoleEvents&) = delete;
};

// POSIX: blocks (`hold`) or unblocks SIGINT and SIGTERM for the calling thread, whose later
// threads inherit the mask; elsewhere nothing.
void HoldStopSignals(bool hold);

// Windows: what the system's handler does for `event`; true when the event was handled here.
bool DeliverConsoleEvent(unsigned long event);

}  // namespace quillport::app::detail
