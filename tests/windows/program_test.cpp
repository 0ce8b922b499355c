// quillport.exe, the Windows program, under Wine on a virtual X display with a tray host,
// driven from here as a user and the console would: the local server over plain and TLS, a TCI
// application relayed, a settings save, the second copy's alert and the settings window.
// Needs the Windows build: QUILLPORT_WINDOWS_BUILD names its folder and QUILLPORT_WINE_APPDATA
// the Unix path of the Wine prefix's APPDATA (scripts/test-windows.sh sets both).

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/net/testing/ports.h"
#include "internal/net/testing/ws_client.h"
#include "tests/gui/x_display.h"
#include "tests/support/process.h"
#include "tests/support/seeded_folder.h"
#include "tests/support/support.h"

namespace quillport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net::testing::WsClient;
using testing::Process;

constexpr char kConsoleOrigin[] = "https://console.example";
// Bounds on waits for events: each wait ends as soon as its event comes (or the program ends),
// so they are long enough for a first start under Wine on a machine busy with a build.
constexpr auto kStartBound = 300s;
constexpr auto kEventBound = 60s;
constexpr auto kExitBound = 120s;

// How many times `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// What a wait that gave up saw of the program.
std::string seen(Process& program) {
  const auto status = program.Wait(0ms);
  return (status ? fmt::format("ended with status {}", *status) : std::string("still running")) +
         "; standard error:\n" + program.Stderr();
}

class WindowsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("QUILLPORT_WINDOWS_BUILD");
    const char* appdata = std::getenv("QUILLPORT_WINE_APPDATA");
    if (build == nullptr || appdata == nullptr) {
      GTEST_SKIP() << "no Windows build named (scripts/test-windows.sh runs this test)";
    }
    build_ = build;
    exe_ = build_ / "cmd" / "quillport" / "quillport.exe";
    folder_ = fs::path(appdata) / "Quillport";
    fs::remove_all(folder_);
    testing::SeedConfigFolder(
        folder_, {fmt::format(R"({{"tci_server_port":{},"wsjt_server_enabled":false}})", port_),
                  {kConsoleOrigin}});
    std::string why;
    display_ = testing::XDisplay::Start(&why);
    ASSERT_NE(display_, nullptr) << why;
  }
  void TearDown() override {
    if (!folder_.empty()) fs::remove_all(folder_);
  }

  std::unique_ptr<Process> start(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"wine", exe_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(
        argv, std::map<std::string, std::string>{{"DISPLAY", display_->Name()}});
  }
  std::unique_ptr<WsClient> connect(const std::string& path, bool tls = false) {
    net::testing::WsOptions options;
    options.tls = tls;
    options.origin = kConsoleOrigin;
    auto client = WsClient::Connect(port_, path, options);
    EXPECT_TRUE(client.ok()) << path << ": " << client.error().Message();
    return client.ok() ? std::move(client.value()) : nullptr;
  }
  static std::string read(WsClient& client) {
    auto m = client.Read(10s);
    return m.ok() ? m.value().data : "read failed: " + m.error().Message();
  }
  static std::string ask(WsClient& client, const std::string& message) {
    EXPECT_FALSE(client.Send(message));
    return read(client);
  }
  // Waits for a top-level window titled exactly `title`; with `then`, runs those xdotool
  // commands on it (%1 names the window).
  bool findWindow(const std::string& title, const std::vector<std::string>& then = {}) {
    std::vector<std::string> args{"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"};
    args.insert(args.end(), then.begin(), then.end());
    return display_->Xdotool(args);
  }
  // xdotool's search for the visible top-level windows titled exactly `title` of the program
  // `copy` (Wine names the process on its X windows).
  static std::vector<std::string> windowsOf(const Process& copy, const std::string& title) {
    const std::string pid = std::to_string(copy.pid());
    return {"search", "--all", "--onlyvisible", "--pid", pid, "--name", "^" + title + "$"};
  }
  bool findWindowOf(const Process& copy, const std::string& title) {
    auto args = windowsOf(copy, title);
    args.insert(args.begin() + 1, "--sync");
    return display_->Xdotool(args);
  }
  // Closes `copy`'s alert as a user does: a click on it, then Enter. Under Wine keys go to the
  // window in front, which X's focus does not change: after copies started together, the
  // running copy's tray icon, docked after the alerts came up, is in front. Raised first, as
  // the alerts lie on one another; tried again in case Enter came before the click was taken.
  std::optional<int> dismissAlert(Process& copy) {
    auto args = windowsOf(copy, "Quillport");
    args.insert(args.end(), {"windowraise", "%1", "mousemove", "--window", "%1", "10", "10",
                             "click", "1", "sleep", "1", "key", "Return"});
    for (int attempt = 0; attempt < 5; ++attempt) {
      display_->Xdotool(args);
      if (const auto status = copy.Wait(20s)) return status;
    }
    return std::nullopt;
  }
  // The texts of every visible window titled `title`, as tests/windows/window_texts.exe reads
  // them inside Wine (X knows nothing of a window's controls).
  std::string windowTexts(const std::string& title) {
    // The tool writes to standard output; Process keeps standard error.
    Process reader({"sh", "-c", "exec wine \"$0\" \"$1\" >&2",
                    (build_ / "tests" / "windows" / "window_texts.exe").string(), title},
                   {{"DISPLAY", display_->Name()}});
    reader.Wait(kEventBound);
    return reader.Stderr();
  }
  void screenshot(const std::string& name) {
    if (const char* dir = std::getenv("QUILLPORT_SCREENSHOT_DIR")) {
      fs::create_directories(dir);
      display_->Screenshot((fs::path(dir) / name).string());
    }
  }
  // Quit from the tray menu as a user does: the icon (Wine docks it in the tray host as a
  // window of its explorer.exe), a right click, the last item.
  bool quitFromTray() {
    return display_->Xdotool({"search", "--sync", "--onlyvisible", "--class", "explorer.exe",
                              "mousemove", "--window", "%1", "10", "15", "click", "3"}) &&
           display_->Xdotool({"sleep", "1", "key", "Up", "Return"});
  }
  std::string listening() const {
    return fmt::format("Quillport listening on :{} (ws:// and wss://)\n", port_);
  }

  fs::path build_;
  fs::path exe_;
  fs::path folder_;
  std::unique_ptr<testing::XDisplay> display_;
  const std::uint16_t port_ = net::testing::FreePort();
};

TEST_F(WindowsProgramTest, ServesRelaysSavesRefusesASecondCopyAndQuitsFromTheTray) {
  auto program = start();
  // Seen while the program runs: standard error is written line by line, not at exit.
  ASSERT_TRUE(program->WaitForStderr(listening(), kStartBound)) << seen(*program);

  auto plain = connect("/control");
  auto tls = connect("/control", true);
  ASSERT_TRUE(plain && tls);
  for (auto* client : {plain.get(), tls.get()}) {
    EXPECT_EQ(read(*client), R"({"type":"hello","version":"0.7.0"})");
  }
  EXPECT_EQ(ask(*tls, R"({"type":"activate","site_name":"Site","grid":"JO62"})"),
            R"({"type":"activated"})");

  // A TCI application and the console's relay for it, both ways.
  auto tci = connect("/");
  ASSERT_TRUE(tci);
  auto connected = json::Parse(read(*tls));
  ASSERT_TRUE(connected.ok());
  ASSERT_EQ(connected.value().at("type").as_string(), "client_connected");
  auto relay = connect("/client/" + std::string(connected.value().at("id").as_string()), true);
  ASSERT_TRUE(relay);
  ASSERT_FALSE(tci->Send("FA;"));
  EXPECT_EQ(read(*relay), "FA;");
  ASSERT_FALSE(relay->Send("FA00014074000;"));
  EXPECT_EQ(read(*tci), "FA00014074000;");

  // A save from the console reaches config.json and starts the Kenwood bridge on Windows too.
  const std::uint16_t cat_port = net::testing::FreePort();
  const std::string saved_reply =
      ask(*plain, fmt::format(R"({{"type":"save_settings","service":"kenwood",)"
                              R"("settings":{{"enabled":true,"port":{}}}}})",
                              cat_port));
  EXPECT_TRUE(saved_reply.starts_with(R"({"type":"settings_saved","service":"kenwood",)"))
      << saved_reply;
  const std::string saved = testing::ReadFile(folder_ / "config.json");
  EXPECT_NE(saved.find(fmt::format(R"("kenwood_server_port": {})", cat_port)), std::string::npos)
      << saved;
  EXPECT_TRUE(program->WaitForStderr("Kenwood CAT server listening on", kEventBound))
      << seen(*program);

  // A second copy shows the alert and ends once it is closed.
  auto second = start({"-show"});
  ASSERT_TRUE(findWindow("Quillport")) << second->Stderr();
  screenshot("windows-already-running.png");
  EXPECT_TRUE(findWindow("Quillport", {"windowfocus", "--sync", "%1", "key", "Return"}));
  EXPECT_EQ(second->Wait(kExitBound), 0) << second->Stderr();
  EXPECT_EQ(second->Stderr().find("listening"), std::string::npos) << second->Stderr();

  // Quit in the tray menu stops every service and ends the program.
  ASSERT_TRUE(quitFromTray());
  EXPECT_EQ(program->Wait(kExitBound), 0) << program->Stderr();
  EXPECT_NE(program->Stderr().find("Hub shut down (2 control connections closed)\n"),
            std::string::npos)
      << program->Stderr();
  EXPECT_FALSE(plain->Read(5s).ok());
  EXPECT_FALSE(net::testing::RawConn::Connect(port_).ok());

  // What a Windows user can read: the log file beside the settings, from start to Quit.
  const std::string log_file = testing::ReadFile(folder_ / "quillport.log");
  EXPECT_NE(log_file.find(listening()), std::string::npos) << log_file;
  EXPECT_NE(log_file.find("Hub shut down (2 control connections closed)\n"), std::string::npos)
      << log_file;
}

// Copies started at the same moment (the login's Run key and a click, say): exactly one runs,
// the others show the alert and end once it is closed; an alert left open is no running copy.
TEST_F(WindowsProgramTest, CopiesStartedTogetherLeaveExactlyOneRunningAndAnAlertIsNoCopy) {
  std::vector<std::unique_ptr<Process>> copies;
  for (int i = 0; i < 3; ++i) copies.push_back(start());
  Process* running = nullptr;
  for (const auto deadline = std::chrono::steady_clock::now() + kStartBound;
       running == nullptr && std::chrono::steady_clock::now() < deadline;) {
    for (auto& copy : copies) {
      if (copy->WaitForStderr(listening(), 1s)) running = copy.get();
    }
  }
  ASSERT_NE(running, nullptr) << seen(*copies[0]) << seen(*copies[1]) << seen(*copies[2]);
  auto control = connect("/control");
  ASSERT_TRUE(control);
  EXPECT_EQ(read(*control), R"({"type":"hello","version":"0.7.0"})");

  // The others each show the alert and wait on it, neither listening nor gone.
  std::vector<Process*> alerted;
  for (auto& copy : copies) {
    if (copy.get() != running) alerted.push_back(copy.get());
  }
  for (Process* copy : alerted) {
    EXPECT_TRUE(findWindowOf(*copy, "Quillport")) << seen(*copy);
    EXPECT_FALSE(copy->WaitForStderr(listening(), 5s)) << "a second copy listens";
    EXPECT_FALSE(copy->Wait(0ms)) << seen(*copy);
  }
  const std::string texts = windowTexts("Quillport");
  EXPECT_EQ(occurrences(texts, "Quillport is already running"), alerted.size()) << texts;

  // The running copy quits; with the alerts still open, the next copy runs.
  ASSERT_TRUE(quitFromTray());
  EXPECT_EQ(running->Wait(kExitBound), 0) << running->Stderr();
  auto next = start();
  EXPECT_TRUE(next->WaitForStderr(listening(), kStartBound)) << seen(*next);
  ASSERT_TRUE(quitFromTray());
  EXPECT_EQ(next->Wait(kExitBound), 0) << next->Stderr();

  // Each alert closes and its copy ends, never having listened.
  for (Process* copy : alerted) {
    EXPECT_EQ(dismissAlert(*copy), 0) << seen(*copy);
    EXPECT_EQ(copy->Stderr().find("listening"), std::string::npos) << copy->Stderr();
  }
}

// Ports taken by other programs: the program says why it does not serve, and its window shows
// each service's line (checked under Wine by the tray test; here as the operator sees it).
TEST_F(WindowsProgramTest, PortsTakenByOtherProgramsAreNamedInTheWindow) {
  const std::uint16_t cat_port = net::testing::FreePort();
  net::testing::PortHolder server(port_);
  net::testing::PortHolder kenwood(cat_port);
  testing::SeedConfigFolder(
      folder_, {fmt::format(R"({{"tci_server_port":{},"wsjt_server_enabled":false,)"
                            R"("kenwood_server_enabled":true,"kenwood_server_port":{}}})",
                            port_, cat_port),
                {kConsoleOrigin}});
  auto program = start({"-show"});
  ASSERT_TRUE(program->WaitForStderr(fmt::format("Cannot bind :{}: ", port_), kStartBound))
      << seen(*program);
  EXPECT_TRUE(program->WaitForStderr("Cannot bind Kenwood CAT server on ", kEventBound))
      << seen(*program);
  ASSERT_TRUE(findWindow("QZX Quillport")) << seen(*program);
  screenshot("windows-status-ports-in-use.png");
  ASSERT_TRUE(quitFromTray());
  EXPECT_EQ(program->Wait(kExitBound), 0) << program->Stderr();
}

TEST_F(WindowsProgramTest, ShowOpensTheSettingsWindow) {
  auto program = start({"-show"});
  ASSERT_TRUE(program->WaitForStderr(listening(), kStartBound)) << seen(*program);
  ASSERT_TRUE(findWindow("QZX Quillport")) << program->Stderr();
  screenshot("windows-settings-window.png");
  ASSERT_TRUE(quitFromTray());
  EXPECT_EQ(program->Wait(kExitBound), 0) << program->Stderr();
}

// `text` around the first `needle`, for a failure message.
std::string around(const std::string& text, const std::string& needle) {
  const auto at = text.find(needle);
  if (at == std::string::npos) return {};
  return text.substr(at < 200 ? 0 : at - 200, 400);
}

// What a Windows path names of a Unix one: Wine maps the Unix root to drive Z:.
std::string windowsPath(const fs::path& unix_path) { return "Z:" + unix_path.generic_string(); }

// Files opened while a watch is on, seen through inotify: Wine opens a Windows file as the
// Unix file it maps to.
class OpenWatch {
 public:
  OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  bool Add(const fs::path& file) {
    const int wd = ::inotify_add_watch(fd_, file.c_str(), IN_OPEN);
    if (wd < 0) return false;
    files_[wd] = file;
    return true;
  }
  // The watched files opened so far.
  std::set<fs::path> Opened() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_OPEN) opened_.insert(files_[event->wd]);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opened_;
  }

 private:
  int fd_;
  std::map<int, fs::path> files_;
  std::set<fs::path> opened_;
};

// OpenSSL in the Windows program reads no configuration file by itself and loads no module:
// one planted where a build could look (the libraries' build prefix as a path on C:, the
// system's common folder, OpenSSL's own default) names a module that leaves a trace when
// loaded, and none of them is even opened while the program starts and serves TLS.
TEST_F(WindowsProgramTest, ReadsNoPlantedOpenSslConfiguration) {
  const char* wine_prefix = std::getenv("WINEPREFIX");
  const char* deps = std::getenv("QUILLPORT_WINDOWS_DEPS");
  ASSERT_TRUE(wine_prefix != nullptr && deps != nullptr)
      << "WINEPREFIX and QUILLPORT_WINDOWS_DEPS name the Wine prefix and the libraries' prefix";
  const fs::path probe = build_ / "tests" / "windows" / "openssl_probe.dll";
  const fs::path trace = probe.string() + ".loaded";
  fs::remove(trace);
  Process loader({"wine", "rundll32", windowsPath(probe) + ",Probe"}, {});
  ASSERT_EQ(loader.Wait(kExitBound), 0) << loader.Stderr();
  // The Wine desktop it brought up, with no display, holds its standard error until it has
  // closed; the program started into it would have no tray.
  ASSERT_TRUE(loader.WaitForOutputClosed(kExitBound));
  ASSERT_TRUE(fs::exists(trace)) << "the probe leaves no trace when loaded";
  fs::remove(trace);

  // Forward slashes: OpenSSL's configuration syntax takes a backslash as an escape.
  const std::string config = fmt::format(
      "openssl_conf = init\n[init]\nproviders = providers\nengines = engines\n"
      "[providers]\nprobe = probe_provider\n[probe_provider]\nmodule = {0}\nactivate = 1\n"
      "[engines]\nprobe = probe_engine\n[probe_engine]\ndynamic_path = {0}\ninit = 1\n",
      windowsPath(probe));
  const fs::path drive_c = fs::path(wine_prefix) / "drive_c";
  const std::vector<fs::path> planted{
      drive_c / fs::path(deps).relative_path() / "ssl" / "openssl.cnf",
      drive_c / "Program Files" / "Common Files" / "SSL" / "openssl.cnf",
      drive_c / "usr" / "local" / "ssl" / "openssl.cnf",
  };
  OpenWatch watch;
  for (const auto& file : planted) {
    fs::create_directories(file.parent_path());
    testing::WriteFile(file, config);
    ASSERT_TRUE(watch.Add(file)) << file;
  }
  // Seen opened, so the watch sees what the program opens.
  ASSERT_TRUE(watch.Add(folder_ / "config.json"));

  auto program = start();
  const bool started = program->WaitForStderr(listening(), kStartBound);
  if (started) {
    auto tls = connect("/control", true);
    ASSERT_TRUE(tls);
    EXPECT_EQ(read(*tls), R"({"type":"hello","version":"0.7.0"})");
    EXPECT_TRUE(quitFromTray());
  }
  const auto status = program->Wait(kExitBound);
  const std::set<fs::path> opened = watch.Opened();
  for (const auto& file : planted) fs::remove(file);
  ASSERT_TRUE(started) << seen(*program);
  EXPECT_EQ(status, 0);

  EXPECT_FALSE(fs::exists(trace)) << "the planted configuration's module was loaded";
  EXPECT_TRUE(opened.contains(folder_ / "config.json")) << "the watch saw no open";
  for (const auto& file : planted) EXPECT_FALSE(opened.contains(file)) << file << " was opened";
}

// `strings quillport.exe` names no folder of the machine that built it.
TEST_F(WindowsProgramTest, CarriesNoPathOfTheBuildMachine) {
  const std::string exe = testing::ReadFile(exe_);
  ASSERT_FALSE(exe.empty());
  std::vector<std::string> paths{QUILLPORT_SOURCE_DIR,
                                 "/usr/include",
                                 "/usr/lib",
                                 "/usr/share",
                                 "/usr/local",
                                 "/root/",
                                 "/home/",
                                 "/tmp/",
                                 "/.cache/"};
  if (const char* deps = std::getenv("QUILLPORT_WINDOWS_DEPS")) paths.emplace_back(deps);
  for (const auto& path : paths) {
    EXPECT_EQ(exe.find(path), std::string::npos) << path << " in: " << around(exe, path);
  }
}

}  // namespace
}  // namespace quillport
