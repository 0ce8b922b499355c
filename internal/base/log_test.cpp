#include "internal/base/log.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/stderr_redirect.h"
#include "tests/support/support.h"

namespace quillport {
namespace {

TEST(Log, OneStampedLinePerMessage) {
  testing::LogRecorder recorder;
  log::Print("first");
  log::Print("already ended\n");
  log::Printf("value {} and {}", 42, "text");
  const auto lines = recorder.Lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*\n)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, stamp)) << line;
  EXPECT_EQ(recorder.Messages(),
            (std::vector<std::string>{"first", "already ended", "value 42 and text"}));
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  testing::LogRecorder recorder;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log::Printf("thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  const auto messages = recorder.Messages();
  ASSERT_EQ(messages.size(), 800u);
  const std::regex whole(R"(thread \d line \d+)");
  for (const auto& m : messages) EXPECT_TRUE(std::regex_match(m, whole)) << m;
}

TEST(Log, EveryLineAlsoGoesToTheFileWhileOneIsOpen) {
  testing::TempDir dir;
  const auto folder = dir.path() / "Quillport";
  std::string stderr_text;
  {
    testing::StderrRedirect redirect(dir.path());
    {
      const log::File file(folder);
      EXPECT_EQ(log::FilePath(), folder / "quillport.log");
      log::Print("to both");
      log::Printf("number {}", 2);
      {
        testing::LogRecorder recorder;
        log::Print("captured, so neither");
      }
      log::Print("last\n");
    }
    EXPECT_EQ(log::FilePath(), std::filesystem::path());
    log::Print("after the file is closed");
    stderr_text = redirect.Text();
  }
  const std::string in_file = testing::ReadFile(folder / "quillport.log");
  const std::regex lines(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} to both\n)"
                         R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} number 2\n)"
                         R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} last\n)");
  EXPECT_TRUE(std::regex_match(in_file, lines)) << in_file;
  EXPECT_TRUE(stderr_text.starts_with(in_file)) << "the same lines on standard error";
  EXPECT_NE(stderr_text.find("after the file is closed"), std::string::npos);
}

TEST(Log, AnUnwritableFolderLeavesStandardErrorWithOneReport) {
  testing::TempDir dir;
  const auto folder = dir.path() / "Quillport";
  testing::WriteFile(folder, "a file where the folder should be");
  testing::StderrRedirect redirect(dir.path());
  const log::File file(folder);
  for (int i = 0; i < 5; ++i) log::Printf("line {}", i);

  std::vector<std::string> lines;
  std::istringstream in(redirect.Text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u) << redirect.Text();
  EXPECT_EQ(lines[0].substr(20), "line 0");
  const std::string report = lines[1].substr(20);
  EXPECT_TRUE(report.starts_with("Cannot write the log file, logging to standard error only: "))
      << report;
  EXPECT_NE(report.find(folder.string()), std::string::npos) << report;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].substr(20), fmt::format("line {}", i - 1));
  }
  EXPECT_EQ(log::Recent(6), lines) << "the report is among the recent lines";
}

TEST(Log, RecentLinesAreTheLastFiftyInOrder) {
  testing::LogRecorder recorder;
  for (int i = 0; i < 60; ++i) log::Printf("recent {}", i);
  const auto lines = recorder.Lines();
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{50}, std::size_t{200}}) {
    const std::size_t expected = std::min<std::size_t>(n, 50);
    std::vector<std::string> last;
    for (std::size_t i = lines.size() - expected; i < lines.size(); ++i) {
      last.push_back(lines[i].substr(0, lines[i].size() - 1));  // without its line end
    }
    EXPECT_EQ(log::Recent(n), last) << n;
  }
}

}  // namespace
}  // namespace quillport
