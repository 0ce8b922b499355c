#include <pthread.h>
#include <signal.h>

#include <initializer_list>

#include "internal/base/process_hooks.h"

namespace quillport::log::detail {
namespace {

void (*crash_write)() = nullptr;

void onFatalSignal(int signal) {
  crash_write();
  // The handler was reset on entry: the signal, raised again, ends the process as before.
  ::raise(signal);
}

}  // namespace

void OnCrash(void (*write)()) {
  crash_write = write;
  struct sigaction action {};
  action.sa_handler = onFatalSignal;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    ::sigaction(signal, &action, nullptr);
  }
}

void AroundFork(void (*prepare)(), void (*parent)(), void (*child)()) {
  ::pthread_atfork(prepare, parent, child);
}

}  // namespace quillport::log::detail
