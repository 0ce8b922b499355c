#include "internal/base/log_file.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace quillport {
namespace {

namespace fs = std::filesystem;
using log::FileLimits;
using log::RotatingFile;

// The files of `folder` from the oldest to quillport.log, joined.
std::string allFiles(const fs::path& folder, int older_files) {
  std::string text;
  for (int n = older_files; n >= 1; --n) {
    text += testing::ReadFile(folder / fmt::format("quillport.{}.log", n));
  }
  return text + testing::ReadFile(folder / "quillport.log");
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(RotatingFile, KeepsTheLastLinesWholeAndInOrderAcrossRotations) {
  testing::TempDir dir;
  const FileLimits limits{.file_bytes = 1000, .older_files = 3};
  RotatingFile file(dir.path() / "Quillport", limits);  // the folder is made
  std::vector<std::string> written;
  for (int i = 0; i < 300; ++i) {
    written.push_back(fmt::format("line {:04} {}", i, std::string(i % 37, 'x')));
    ASSERT_FALSE(file.Append(written.back() + "\n")) << i;
  }
  EXPECT_EQ(file.Path(), dir.path() / "Quillport" / "quillport.log");

  const fs::path folder = dir.path() / "Quillport";
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"quillport.log", "quillport.1.log",
                                                    "quillport.2.log", "quillport.3.log"}));
  for (const auto& name : namesIn(folder)) {
    const std::string text = testing::ReadFile(folder / name);
    EXPECT_LE(text.size(), limits.file_bytes) << name;
    EXPECT_TRUE(text.ends_with('\n')) << name;
  }
  // What is kept is exactly the end of what was written.
  const auto kept = splitLines(allFiles(folder, limits.older_files));
  ASSERT_GT(kept.size(), 50u);
  EXPECT_EQ(kept, std::vector<std::string>(written.end() - static_cast<std::ptrdiff_t>(kept.size()),
                                           written.end()));
}

TEST(RotatingFile, ContinuesTheFileOfAnEarlierRunAndCountsItsSize) {
  testing::TempDir dir;
  const std::string earlier = std::string(990, 'e') + "\n";
  testing::WriteFile(dir.path() / "quillport.log", earlier);
  RotatingFile file(dir.path(), {.file_bytes = 1000, .older_files = 3});
  ASSERT_FALSE(file.Append("short\n"));  // still fits: 997 bytes
  ASSERT_FALSE(file.Append("one that does not fit\n"));
  EXPECT_EQ(testing::ReadFile(dir.path() / "quillport.1.log"), earlier + "short\n");
  EXPECT_EQ(testing::ReadFile(dir.path() / "quillport.log"), "one that does not fit\n");
}

// Lines of many lengths, each telling its own length by its number.
std::string floodLine(int i) {
  return fmt::format("{} {}", i, std::string(static_cast<std::size_t>(i * 7919 % 300), 'y'));
}

TEST(RotatingFile, StaysBoundedUnderAFloodOfLines) {
  testing::TempDir dir;
  const FileLimits limits{.file_bytes = 4096, .older_files = 3};
  RotatingFile file(dir.path(), limits);
  constexpr int kLines = 5000;
  for (int i = 0; i < kLines; ++i) ASSERT_FALSE(file.Append(floodLine(i) + "\n")) << i;

  std::uintmax_t total = 0;
  for (const auto& name : namesIn(dir.path())) total += fs::file_size(dir.path() / name);
  EXPECT_EQ(namesIn(dir.path()).size(), 4u);
  EXPECT_LE(total, 4 * limits.file_bytes);
  EXPECT_GT(total, 3 * limits.file_bytes);  // the older files are full ones
  const auto kept = splitLines(allFiles(dir.path(), limits.older_files));
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), floodLine(kLines - 1));
  for (const auto& line : kept) EXPECT_EQ(line, floodLine(std::stoi(line))) << "cut short";
}

// A folder that cannot be made (a file holds its name) stands for every way of failing that
// the file system offers, and works for a privileged user too.
TEST(RotatingFile, AFailureIsReportedOnceAndTheFileIsTriedAgainLater) {
  const struct {
    const char* name;
    std::chrono::steady_clock::duration retry_after;
    bool written_after_repair;
  } cases[] = {
      {"retried at the next line once due", std::chrono::seconds(0), true},
      {"not retried before its time", std::chrono::hours(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path folder = dir.path() / "Quillport";
    testing::WriteFile(folder, "not a folder");
    RotatingFile file(folder, {.retry_after = c.retry_after});

    const Error first = file.Append("first\n");
    ASSERT_TRUE(first);
    EXPECT_NE(first.Message().find("Quillport"), std::string::npos) << first.Message();
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(file.Append("dropped\n")) << "reported again";

    fs::remove(folder);
    EXPECT_FALSE(file.Append("after repair\n"));
    EXPECT_EQ(testing::ReadFile(folder / "quillport.log"),
              c.written_after_repair ? "after repair\n" : "");
  }
}

TEST(RotatingFile, AFailureAfterASuccessIsReportedAgain) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "Quillport";
  RotatingFile file(folder, {.file_bytes = 10, .older_files = 1, .retry_after = {}});
  ASSERT_FALSE(file.Append("first\n"));
  // quillport.1.log cannot be replaced: rotation fails.
  fs::create_directories(folder / "quillport.1.log" / "in the way");
  EXPECT_TRUE(file.Append("second\n"));
  EXPECT_FALSE(file.Append("third\n"));
  fs::remove_all(folder / "quillport.1.log");
  ASSERT_FALSE(file.Append("fourth\n"));
  EXPECT_EQ(testing::ReadFile(folder / "quillport.1.log"), "first\n");
  EXPECT_EQ(testing::ReadFile(folder / "quillport.log"), "fourth\n");
  fs::remove(folder / "quillport.1.log");
  fs::create_directories(folder / "quillport.1.log" / "in the way");
  EXPECT_TRUE(file.Append("fifth\n")) << "a new failure is reported";
}

}  // namespace
}  // namespace quillport
