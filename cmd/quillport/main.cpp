// Quillport: a tray companion that lets local radio software join a remote station's web
// console session.

#ifdef _WIN32
// Without winsock.h, which must not come before Asio's winsock2.h.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h:
#include <shellapi.h>
#else
#include <QString>
#include <QtGlobal>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/alert/alert.h"
#include "internal/app/app.h"
#include "internal/app/display.h"
#include "internal/app/options.h"
#include "internal/app/signals.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#ifdef _WIN32
#include "internal/base/wide.h"
#endif
#include "internal/singleton/singleton.h"
#include "internal/tray/tray.h"

using namespace quillport;

namespace {

#ifdef _WIN32

bool usableHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  ::SetLastError(NO_ERROR);
  return ::GetFileType(handle) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

// A GUI program gets no console. Started with standard error redirected, it has that handle
// and keeps it; started from a console without one, its log goes to that console (which does
// not wait for it). Nothing happens when there is no console to attach to: no new one is made.
void attachStandardError() {
  if (usableHandle(::GetStdHandle(STD_ERROR_HANDLE))) return;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  const HANDLE console =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  ::SetStdHandle(STD_ERROR_HANDLE, console);  // where the log writes
  // And the C runtime's stderr, for the command line's messages.
  FILE* stream = nullptr;
  if (::freopen_s(&stream, "CONOUT$", "w", stderr) == 0) std::setvbuf(stderr, nullptr, _IONBF, 0);
}

// The arguments in UTF-8, whatever the system's code page: argv holds them in the latter.
std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide_args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide_args == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(wide::ToUTF8(wide_args[i]));
  ::LocalFree(wide_args);
  return args;
}

#else

// The toolkit's own notices go to the one log, in its format.
void logToolkitMessage(QtMsgType /*type*/, const QMessageLogContext& /*context*/,
                       const QString& message) {
  log::Print(message.toStdString());
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  attachStandardError();
#endif
  const std::vector<std::string> args = commandLineArguments(argc, argv);
  const std::string program =
      std::filesystem::path(args.empty() ? "quillport" : args[0]).filename().string();
  const app::CommandLine command_line = app::ParseCommandLine(
      program, std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  if (command_line.exit_status) {
    std::fputs(command_line.message.c_str(), stderr);
    return *command_line.exit_status;
  }

#ifndef _WIN32
  qInstallMessageHandler(logToolkitMessage);
#endif
  const bool display = app::DisplayAvailable();
  if (Error err = singleton::EnsureSingle()) {
    if (!err.Is(singleton::ErrAlreadyRunning)) {
      log::Printf("Cannot check for existing instance: {}", err.Message());
      return 1;
    }
    // Without a display nobody could close the alert, so the notice goes to the log.
    if (display) {
      alert::Show("Quillport", "Quillport is already running");
    } else {
      log::Print("Quillport is already running");
    }
    return 0;
  }

  process::RaiseOpenFileLimit();
  auto application = app::App::New();
  application->Start();
  app::SignalTask signal_task([&application, display] {
    application->Quit();
    // Without a display there is no tray menu to quit from: the signal is the only way out.
    if (!display) tray::Exit();
  });

  if (!display) {
    // The services run all the same; the toolkit draws off screen.
#ifndef _WIN32
    qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    log::Print("No display available: running without a tray");
  }
  tray::Run(*application, command_line.options.Show);  // until Quit in the tray menu
  return 0;
}
