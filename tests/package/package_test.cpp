// Quillport's Debian package in a clean Debian 12 root: installed by apt-get with what it
// depends on, run from /usr/bin, started from its menu entry and from the login entry it
// writes, and removed. tests/package/run.sh makes the package and the root, and runs this
// program as the first process of a namespace of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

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
using ::testing::HasSubstr;
using testing::Process;

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* root = std::getenv("QUILLPORT_PACKAGE_ROOT");
    const char* deb = std::getenv("QUILLPORT_PACKAGE_DEB");
    ASSERT_TRUE(root != nullptr && deb != nullptr) << "run through tests/package/run.sh";
    root_ = root;
    // The cached root's indexes may be older than the mirror.
    static const bool updated = apt({"update"}) == 0;
    ASSERT_TRUE(updated);
    package_ = fs::path("/tmp") / fs::path(deb).filename();
    fs::copy_file(deb, root_ / package_.relative_path(), fs::copy_options::overwrite_existing);
    // Without the packages it only recommends: what it depends on must be enough.
    ASSERT_EQ(install(package_.string()), 0);
    fs::remove_all(home() / ".config");
  }

  // `argv` inside the root, with an environment as bare as a login session's.
  std::vector<std::string> inRoot(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env = {}) const {
    std::vector<std::string> command{"/usr/sbin/chroot",
                                     root_.string(),
                                     "env",
                                     "-i",
                                     "HOME=/root",
                                     "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    command.insert(command.end(), env.begin(), env.end());
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
  }
  int apt(std::vector<std::string> args) const {
    args.insert(args.begin(), {"apt-get", "-q", "-y", "-o", "Acquire::Languages=none", "-o",
                               "Dpkg::Use-Pty=0", "-o", "Dpkg::Options::=--force-unsafe-io"});
    Process p(inRoot(args, {"DEBIAN_FRONTEND=noninteractive"}), {});
    const auto status = p.Wait(10min);
    EXPECT_EQ(status, 0) << p.Stderr();
    return status.value_or(-1);
  }
  int install(const std::string& what) const {
    return apt({"install", "--no-install-recommends", what});
  }

  fs::path home() const { return root_ / "root"; }
  fs::path settingsFolder() const { return home() / ".config" / "Quillport"; }
  // A configuration folder as a Quillport that ran before leaves it; the WSJT-X listener off,
  // so that nothing else here is bound. Returns the local port.
  std::uint16_t seed() const {
    const std::uint16_t port = net::testing::FreePort();
    testing::SeedConfigFolder(
        settingsFolder(),
        {fmt::format(R"({{"tci_server_port":{},"wsjt_server_enabled":false}})", port)});
    return port;
  }
  static std::string listening(std::uint16_t port) {
    return fmt::format("Quillport listening on :{} (ws:// and wss://)\n", port);
  }

  fs::path root_;
  fs::path package_;
};

TEST_F(PackageTest, RunsHeadlessFromUsrBinAndAnswersTheControlHello) {
  const std::uint16_t port = seed();
  Process program(inRoot({"/usr/bin/quillport"}), {});
  ASSERT_TRUE(program.WaitForStderr(listening(port))) << program.Stderr();
  EXPECT_TRUE(program.WaitForStderr("running without a tray\n")) << program.Stderr();
  // libcurl only recommends the CA bundle that the certificate fetch is verified with.
  EXPECT_TRUE(fs::is_regular_file(root_ / "etc/ssl/certs/ca-certificates.crt"));
  for (const bool tls : {false, true}) {
    net::testing::WsOptions options;
    options.tls = tls;
    auto control = net::testing::WsClient::Connect(port, "/control", options);
    ASSERT_TRUE(control.ok()) << control.error().Message();
    auto hello = control.value()->Read();
    ASSERT_TRUE(hello.ok()) << hello.error().Message();
    EXPECT_EQ(hello.value().data, R"({"type":"hello","version":")" QUILLPORT_VERSION R"("})")
        << (tls ? "TLS" : "plain");
  }
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(10s), 0) << program.Stderr();
}

TEST_F(PackageTest, MenuAndLoginEntriesStartTheInstalledProgram) {
  std::string why_not;
  const auto display = testing::XDisplay::Start(&why_not);
  if (!display) GTEST_SKIP() << "no virtual display with a tray host: " << why_not;
  // GLib's launcher, the one GNOME starts menu and login entries with.
  ASSERT_EQ(install("libglib2.0-bin"), 0);

  const std::uint16_t port = seed();
  Process program(inRoot({"/usr/bin/quillport", "-show"}, {"DISPLAY=" + display->Name()}), {});
  ASSERT_TRUE(program.WaitForStderr(listening(port))) << program.Stderr();
  // "Run on Startup" is the settings window's first control: it has the focus, and Space
  // ticks it. Only a window on screen can take the focus.
  ASSERT_TRUE(display->Xdotool({"search", "--sync", "--onlyvisible", "--name", "^QZX Quillport$",
                                "windowfocus", "--sync", "key", "space"}));
  const fs::path login_entry = home() / ".config" / "autostart" / "Quillport.desktop";
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(login_entry); }, 10s, 100ms))
      << program.Stderr();
  EXPECT_THAT(testing::ReadFile(login_entry), HasSubstr("\nExec=\"/usr/bin/quillport\"\n"));

  // Started without a display while the first copy runs, the program says so in its log and
  // ends: the launcher's standard error shows that the entry started the installed program.
  for (const std::string entry :
       {"/usr/share/applications/quillport.desktop", "/root/.config/autostart/Quillport.desktop"}) {
    Process launcher(inRoot({"gio", "launch", entry}), {});
    EXPECT_EQ(launcher.Wait(30s), 0) << entry << ": " << launcher.Stderr();
    // The launcher ends once it has started the copy; the copy writes to its standard error.
    launcher.WaitForOutputClosed(30s);
    EXPECT_THAT(launcher.Stderr(), HasSubstr("Quillport is already running\n")) << entry;
  }
}

// Every file in a folder and below, with its content.
std::map<fs::path, std::string> contents(const fs::path& folder) {
  std::map<fs::path, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[entry.path()] = testing::ReadFile(entry.path());
  }
  return files;
}

TEST_F(PackageTest, RemovingOrPurgingLeavesTheSettingsFolder) {
  const std::uint16_t port = seed();
  for (const std::string how : {"remove", "purge"}) {
    SCOPED_TRACE(how);
    ASSERT_EQ(install(package_.string()), 0);
    {
      // Each time on the settings kept from before.
      Process program(inRoot({"/usr/bin/quillport"}), {});
      ASSERT_TRUE(program.WaitForStderr(listening(port))) << program.Stderr();
      program.Signal(SIGTERM);
      ASSERT_EQ(program.Wait(10s), 0) << program.Stderr();
    }
    const auto settings = contents(settingsFolder());
    ASSERT_TRUE(settings.count(settingsFolder() / "quillport.log"));
    std::vector<fs::path> installed;
    std::ifstream list(root_ / "var/lib/dpkg/info/quillport.list");
    for (std::string path; std::getline(list, path);) {
      if (fs::is_regular_file(root_ / fs::path(path).relative_path())) installed.push_back(path);
    }
    ASSERT_THAT(installed, ::testing::Contains(fs::path("/usr/bin/quillport")));

    ASSERT_EQ(apt({how, "quillport"}), 0);
    for (const fs::path& path : installed) {
      EXPECT_FALSE(fs::exists(root_ / path.relative_path())) << path;
    }
    EXPECT_EQ(contents(settingsFolder()), settings);
  }
}

}  // namespace
}  // namespace quillport
