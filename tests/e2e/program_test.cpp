// Runs the real quillport program as an operator would.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/support.h"

namespace quillport {
namespace {

namespace fs = std::filesystem;
using testing::Process;

class ProgramTest : public ::testing::Test {
 protected:
  // No display: the program runs its services without a tray.
  std::map<std::string, std::string> env() const {
    return {{"APPDATA", appdata_.path().string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"QT_QPA_PLATFORM", ""}};
  }
  testing::TempDir appdata_;
};

TEST_F(ProgramTest, OptionsAndUsage) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string output;
  } cases[] = {
      {{"-h"}, 0, "Usage of quillport:\n  -show\n    \tshow the settings window on launch\n"},
      {{"--help"}, 0, "Usage of quillport:\n  -show\n    \tshow the settings window on launch\n"},
      {{"-bogus"},
       2,
       "flag provided but not defined: -bogus\n"
       "Usage of quillport:\n  -show\n    \tshow the settings window on launch\n"},
      {{"-show=maybe"},
       2,
       "invalid boolean value \"maybe\" for -show: parse error\n"
       "Usage of quillport:\n  -show\n    \tshow the settings window on launch\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{QUILLPORT_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv, env());
    EXPECT_EQ(p.Wait(), c.status) << c.args[0];
    EXPECT_EQ(p.Stderr(), c.output) << c.args[0];
  }
}

TEST_F(ProgramTest, RunsWithoutFilesSecondCopyEndsAndASignalEndsIt) {
  Process first({QUILLPORT_BINARY}, env());
  ASSERT_TRUE(first.WaitForStderr("running without a tray\n")) << first.Stderr();
  const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");
  std::istringstream lines(first.Stderr());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, stamped)) << line;
  }
  const fs::path folder = appdata_.path() / "Quillport";
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder), fs::directory_iterator()),
            std::vector<fs::path>{folder / "quillport.log"})
      << "nothing but the log is written at start";

  Process second({QUILLPORT_BINARY, "-show"}, env());
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_NE(second.Stderr().find("Quillport is already running\n"), std::string::npos)
      << second.Stderr();

  // Without a tray there is no Quit item: a termination signal stops the services and ends
  // the program normally.
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(std::chrono::seconds(10)), 0) << first.Stderr();
  EXPECT_NE(first.Stderr().find("WSJT-X listener stopped\n"), std::string::npos) << first.Stderr();
  EXPECT_NE(first.Stderr().find("WSJT-X client stopped\n"), std::string::npos) << first.Stderr();
  EXPECT_EQ(testing::ReadFile(folder / "quillport.log"), first.Stderr())
      << "every line goes to the log file as well; the second copy writes nothing there";
}

TEST_F(ProgramTest, AnUnwritableFolderLeavesTheLogOnStandardError) {
  // A file where the configuration folder should be: nothing can be made in it.
  testing::WriteFile(appdata_.path() / "Quillport", "");
  Process p({QUILLPORT_BINARY}, env());
  ASSERT_TRUE(p.WaitForStderr("running without a tray\n")) << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 0) << p.Stderr();
  const std::string log = p.Stderr();
  const std::string report = "Cannot write the log file, logging to standard error only: ";
  const auto at = log.find(report);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(report, at + 1), std::string::npos) << "reported once: " << log;
  EXPECT_NE(log.find("WSJT-X client stopped\n"), std::string::npos) << log;
}

TEST_F(ProgramTest, AnInterruptEndsAHeadlessProgramAtAnyMoment) {
  // Also straight after start, before the event loop runs.
  for (const auto wait : {std::chrono::milliseconds(0), std::chrono::milliseconds(300)}) {
    Process p({QUILLPORT_BINARY}, env());
    ASSERT_TRUE(p.WaitForStderr("running without a tray\n")) << p.Stderr();
    std::this_thread::sleep_for(wait);
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 0) << p.Stderr();
  }
}

}  // namespace
}  // namespace quillport
