#include "internal/base/log.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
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

  std::vector<std::string> lines, logged;
  std::string report;
  std::istringstream in(redirect.Text());
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
    if (line.substr(20).starts_with("Cannot write the log file")) {
      EXPECT_TRUE(report.empty()) << "reported again: " << line;
      report = line.substr(20);
    } else {
      logged.push_back(line.substr(20));
    }
  }
  EXPECT_EQ(logged, (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3", "line 4"}));
  EXPECT_TRUE(report.starts_with("Cannot write the log file, logging to standard error only: "))
      << report;
  EXPECT_NE(report.find(folder.string()), std::string::npos) << report;
  auto recent = log::Recent(6);
  std::sort(recent.begin(), recent.end());
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(recent, lines) << "the report is among the recent lines";
}

// A busy relay's lines go out in batches from the log's own thread: whole, in order, to both
// outputs, without anyone waiting for them.
TEST(Log, QueuedLinesReachBothOutputsInOrderWithoutAFlush) {
  testing::TempDir dir;
  const auto folder = dir.path() / "Quillport";
  testing::StderrRedirect redirect(dir.path());
  const log::File file(folder);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) log::Printf("thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string in_file;
  while (std::count(in_file.begin(), in_file.end(), '\n') < 2000 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    in_file = testing::ReadFile(folder / "quillport.log");
  }
  std::vector<int> next(4, 0);
  std::istringstream in(in_file);
  const std::regex form(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread (\d) line (\d+))");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    EXPECT_EQ(std::stoi(m[2]), next[std::stoi(m[1])]++) << line;
  }
  EXPECT_EQ(next, std::vector<int>(4, 500));
  EXPECT_EQ(redirect.Text(), in_file) << "the same lines on standard error";
}

// Lines still queued when the program crashes are written before it ends. The last line comes
// right before the crash, while the writer gathers the lines before it.
TEST(LogDeathTest, ACrashWritesTheQueuedLinesFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*crash)();
  };
  const Case cases[] = {
      {"abort", [] { std::abort(); }},
#ifndef _WIN32
      {"segmentation fault", [] { std::raise(SIGSEGV); }},
#endif
  };
  // The crashing process may be this program started again, running this test from its top:
  // a folder named the same in both.
  const auto folder = std::filesystem::temp_directory_path() / "quillport-log-crash-test";
  for (const Case& c : cases) {
    std::filesystem::remove_all(folder);
    EXPECT_DEATH(
        {
          log::WriteWaitingLinesOnCrash();
          const log::File file(folder);
          for (int i = 0; i < 1000; ++i) log::Printf("line {}", i);
          log::Print("last words");
          c.crash();
        },
        "line 999\n.*last words")  // a pattern both platforms' regex dialects read
        << c.name;
    const std::string in_file = testing::ReadFile(folder / "quillport.log");
    EXPECT_NE(in_file.find("last words\n"), std::string::npos) << c.name;
  }
  std::filesystem::remove_all(folder);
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
