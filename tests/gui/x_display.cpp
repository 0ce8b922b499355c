#include "tests/gui/x_display.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

namespace quillport::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kXvfb[] = "/usr/bin/Xvfb";
constexpr char kTrayer[] = "/usr/bin/trayer";
constexpr char kImport[] = "/usr/bin/import";
constexpr char kXdotool[] = "/usr/bin/xdotool";
constexpr char kSetpriv[] = "/usr/bin/setpriv";

// Runs `argv` so that it gets SIGTERM if this test process dies without cleaning up, instead
// of living on with the test's output still open.
std::unique_ptr<Process> startTied(std::vector<std::string> argv,
                                   const std::map<std::string, std::string>& env) {
  argv.insert(argv.begin(), {kSetpriv, "--pdeathsig", "TERM", "--"});
  return std::make_unique<Process>(argv, env);
}

// Xvfb writes the display number it chose to standard error (-displayfd 2), on a line of its
// own, once it accepts connections.
std::string displayNumber(const std::string& output) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return line;
  }
  return {};
}

void stop(std::unique_ptr<Process>& p) {
  if (!p) return;
  p->Signal(SIGTERM);  // lets Xvfb remove its lock file
  if (!p->Wait(10s)) p.reset();
}

}  // namespace

std::unique_ptr<XDisplay> XDisplay::Start(std::string* why_not) {
  for (const char* tool : {kXvfb, kTrayer, kImport, kXdotool, kSetpriv}) {
    if (::access(tool, X_OK) != 0) {
      *why_not = std::string(tool) + " is missing (xvfb trayer imagemagick xdotool)";
      return nullptr;
    }
  }
  std::unique_ptr<XDisplay> d(new XDisplay);
  d->xvfb_ =
      startTied({kXvfb, "-displayfd", "2", "-screen", "0", "800x600x24", "-nolisten", "tcp"}, {});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (d->name_.empty()) {
    const std::string number = displayNumber(d->xvfb_->Stderr());
    if (!number.empty()) d->name_ = ":" + number;
    if (std::chrono::steady_clock::now() > deadline || d->xvfb_->Wait(50ms)) {
      *why_not = "Xvfb did not start: " + d->xvfb_->Stderr();
      return nullptr;
    }
  }
  d->trayer_ =
      startTied({kTrayer, "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                 "200", "--heighttype", "pixel", "--height", "32", "--transparent", "false"},
                {{"DISPLAY", d->name_}});
  return d;
}

XDisplay::~XDisplay() {
  stop(trayer_);
  stop(xvfb_);
}

bool XDisplay::run(const std::vector<std::string>& argv) const {
  Process p(argv, {{"DISPLAY", name_}});
  return p.Wait(60s) == 0;  // xdotool --sync returns once its window is there
}

QImage XDisplay::Screenshot(const std::string& save_as) const {
  const std::string path = save_as.empty()
                               ? (std::filesystem::temp_directory_path() /
                                  ("quillport-screen-" + std::to_string(::getpid()) + ".png"))
                                     .string()
                               : save_as;
  if (!run({kImport, "-display", name_, "-window", "root", path})) return {};
  QImage image(QString::fromStdString(path));
  if (save_as.empty()) std::filesystem::remove(path);
  return image;
}

bool XDisplay::Xdotool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{kXdotool};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

}  // namespace quillport::testing
