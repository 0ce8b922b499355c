#include <windows.h>

#include <csignal>

#include "internal/base/process_hooks.h"

namespace quillport::log::detail {
namespace {

void (*crash_write)() = nullptr;

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS*) {
  crash_write();
  return EXCEPTION_CONTINUE_SEARCH;  // the system ends the process as before
}

void onAbort(int signal) {
  crash_write();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

void OnCrash(void (*write)()) {
  crash_write = write;
  ::SetUnhandledExceptionFilter(onUnhandledException);
  std::signal(SIGABRT, onAbort);
}

void AroundFork(void (*)(), void (*)(), void (*)()) {}

}  // namespace quillport::log::detail
