#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "internal/singleton/singleton.h"
#include "tests/support/process.h"
#include "tests/support/support.h"

namespace quillport::singleton {
namespace {

namespace fs = std::filesystem;

// A copy of `sleep` under the file name `name`; ended when it goes.
testing::Process sibling(const fs::path& dir, const std::string& name) {
  fs::copy_file("/bin/sleep", dir / name);
  return testing::Process({(dir / name).string(), "30"}, {});
}

// Whether a search by `name` finds the process `pid`, once it has had a moment to start.
bool found(const std::string& name, std::int64_t pid) {
  return testing::WaitUntil(
      [&] {
        auto pids = findByName(name);
        return pids.ok() &&
               std::find(pids.value().begin(), pids.value().end(), pid) != pids.value().end();
      },
      std::chrono::seconds(5));
}

// One test in its own executable, so no other process of this file name runs beside it.
TEST(EnsureSingle, FindsOnlyOtherProcessesOfTheSameFileName) {
  ASSERT_FALSE(EnsureSingle()) << "alone";
  auto self = findByName(fs::path(executablePath().value()).filename().string());
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(self.value(), std::vector<std::int64_t>{currentPID()});

  testing::TempDir dir;
  {
    const auto other_name = sibling(dir.path(), "quillport-other-name");
    ASSERT_TRUE(found("quillport-other-name", other_name.pid()));
    EXPECT_FALSE(EnsureSingle()) << "a program of another file name does not count";
  }
  const std::string own_name = fs::path(executablePath().value()).filename().string();
  const auto same_name = sibling(dir.path(), own_name);
  ASSERT_TRUE(found(own_name, same_name.pid()));
  Error err = EnsureSingle();
  EXPECT_TRUE(err.Is(ErrAlreadyRunning));
  EXPECT_EQ(err.Message(), "another instance is already running");
}

}  // namespace
}  // namespace quillport::singleton
