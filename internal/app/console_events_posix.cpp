#include "internal/app/console_events.h"

#include <pthread.h>
#include <signal.h>

namespace quillport::app::detail {

void HoldStopSignals(bool hold) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &stop, nullptr);
}

ConsoleEvents::ConsoleEvents(std::function<void()> /*on_event*/) {}
ConsoleEvents::~ConsoleEvents() = default;

}  // namespace quillport::app::detail
