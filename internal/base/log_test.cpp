#include "internal/base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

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

}  // namespace
}  // namespace quillport
