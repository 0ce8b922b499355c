#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "internal/singleton/singleton.h"
#include "tests/support/support.h"

namespace quillport::singleton {
namespace {

namespace fs = std::filesystem;

// The system's lister is run by its full path: copies planted in the working folder and beside
// this program are never run in its place.
TEST(FindByName, RunsTheSystemsListerAndNoPlantedCopy) {
  const auto self = executablePath();
  ASSERT_TRUE(self.ok()) << self.error().Message();
  const fs::path folder = fs::path(self.value()).parent_path();
  testing::TempDir work;
  const fs::path previous = fs::current_path();
  fs::current_path(work.path());
  const fs::path beside = folder / "tasklist.exe";
  const fs::path here = work.path() / "tasklist.exe";
  for (const fs::path& planted : {beside, here}) {
    fs::remove(planted);
    fs::copy_file(folder / "planted_tasklist.exe", planted);
  }

  auto pids = findByName("singleton_test");
  fs::remove(beside);
  fs::current_path(previous);
  ASSERT_TRUE(pids.ok()) << pids.error().Message();
  EXPECT_EQ(pids.value(), std::vector<std::int64_t>{currentPID()});
}

TEST(FindByName, NoMatchIsAnEmptyList) {
  auto pids = findByName("no-such-program-here");
  ASSERT_TRUE(pids.ok()) << pids.error().Message();
  EXPECT_TRUE(pids.value().empty());
}

}  // namespace
}  // namespace quillport::singleton
