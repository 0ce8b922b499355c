#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "internal/singleton/singleton.h"
#include "tests/support/support.h"

namespace quillport::singleton {
namespace {

namespace fs = std::filesystem;

// Starts a copy of `sleep` under another file name; ends it when destroyed.
class Sibling {
 public:
  Sibling(const fs::path& dir, const std::string& name) : exe_(dir / name) {
    fs::copy_file("/bin/sleep", exe_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(exe_.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Sibling() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  fs::path exe_;
  pid_t pid_ = -1;
};

bool waitUntilFound(const std::string& name, std::int64_t pid) {
  for (int i = 0; i < 500; ++i) {
    auto pids = findByName(name);
    if (pids.ok() &&
        std::find(pids.value().begin(), pids.value().end(), pid) != pids.value().end()) {
      return true;
    }
    ::usleep(10000);  // the child needs a moment to exec
  }
  return false;
}

// One test in its own executable, so no other process of this file name runs beside it.
TEST(EnsureSingle, FindsOnlyOtherProcessesOfTheSameFileName) {
  ASSERT_FALSE(EnsureSingle()) << "alone";
  auto self = findByName(fs::path(executablePath().value()).filename().string());
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(self.value(), std::vector<std::int64_t>{currentPID()});

  testing::TempDir dir;
  {
    Sibling other_name(dir.path(), "quillport-other-name");
    ASSERT_TRUE(waitUntilFound("quillport-other-name", other_name.pid()));
    EXPECT_FALSE(EnsureSingle()) << "a program of another file name does not count";
  }
  Sibling same_name(dir.path(), fs::path(executablePath().value()).filename().string());
  ASSERT_TRUE(
      waitUntilFound(fs::path(executablePath().value()).filename().string(), same_name.pid()));
  Error err = EnsureSingle();
  EXPECT_TRUE(err.Is(ErrAlreadyRunning));
  EXPECT_EQ(err.Message(), "another instance is already running");
}

}  // namespace
}  // namespace quillport::singleton
