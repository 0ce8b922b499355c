#include <windows.h>

#include <mutex>
#include <utility>

#include "internal/app/console_events.h"

namespace quillport::app::detail {
namespace {

// The one watcher's callback. Held while it runs, so the watcher's destructor waits for a
// call in progress, and a second event waits until the first one's work is done.
std::mutex watcher_mutex;
std::function<void()> watcher;

BOOL WINAPI onConsoleEvent(DWORD event) { return DeliverConsoleEvent(event) ? TRUE : FALSE; }

}  // namespace

void HoldStopSignals(bool /*hold*/) {}

bool DeliverConsoleEvent(unsigned long event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return false;
  }
  std::lock_guard lock(watcher_mutex);
  if (!watcher) return false;
  watcher();
  return true;
}

ConsoleEvents::ConsoleEvents(std::function<void()> on_event) {
  {
    std::lock_guard lock(watcher_mutex);
    watcher = std::move(on_event);
  }
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

ConsoleEvents::~ConsoleEvents() {
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  std::lock_guard lock(watcher_mutex);
  watcher = nullptr;
}

}  // namespace quillport::app::detail
