// Quillport: a tray companion that lets local radio software join a remote station's web
// console session.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/quillport/platform.h"
#include "internal/alert/alert.h"
#include "internal/app/app.h"
#include "internal/app/display.h"
#include "internal/app/options.h"
#include "internal/app/signals.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/config/config.h"
#include "internal/singleton/singleton.h"
#include "internal/tray/tray.h"

using namespace quillport;

int main(int argc, char** argv) {
  // Until the signal task below catches them: the services say they are up before it exists.
  app::HoldStopSignals();
  entry::ConfineTlsLibrary();
  entry::PrepareLogging();
  log::WriteWaitingLinesOnCrash();
  const std::vector<std::string> args = entry::Arguments(argc, argv);
  const std::string program =
      std::filesystem::path(args.empty() ? "quillport" : args[0]).filename().string();
  const app::CommandLine command_line = app::ParseCommandLine(
      program, std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  if (command_line.exit_status) {
    std::fputs(command_line.message.c_str(), stderr);
    return *command_line.exit_status;
  }

  const bool display = app::DisplayAvailable();
  if (Error err = singleton::EnsureSingle()) {
    if (!err.Is(singleton::ErrAlreadyRunning)) {
      const std::string why = "Cannot check for existing instance: " + err.Message();
      log::Print(why);
      // A Windows user sees no standard error: the reason the program ends is shown.
      if (display) alert::Show("Quillport", why);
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
  // Only now: a second copy never writes or rotates the running one's file.
  const log::File log_file(file::FromUTF8(config::Dir()));

  process::RaiseOpenFileLimit();
  auto application = app::App::New();
  application->Start();
  app::SignalTask signal_task([&application, display] {
    application->Quit();
    // Without a display there is no tray menu to quit from: the signal is the only way out.
    if (!display) tray::Exit();
  });

  if (!display) {
    // The services run all the same.
    entry::DrawOffScreen();
    log::Print("No display available: running without a tray");
  }
  tray::Run(*application, command_line.options.Show);  // until Quit in the tray menu
  return 0;
}
