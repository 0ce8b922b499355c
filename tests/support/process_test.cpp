// The tests' child process: its whole standard error is kept, and waiting for it ends when it
// ends, whatever it leaves behind; the end of its output can be waited for apart.

#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

namespace quillport::testing {
namespace {

// More than a pipe holds, written just before the child ends: all of it is read.
TEST(ProcessTest, KeepsAllOfWhatTheChildWroteBeforeItEnded) {
  Process child({"sh", "-c", "head -c 200000 /dev/zero | tr '\\0' x >&2; exit 3"}, {});
  EXPECT_EQ(child.Wait(), 3);
  EXPECT_EQ(child.Stderr(), std::string(200000, 'x'));
}

// A process the child started holds its standard error open (as Wine's desktop process does):
// the wait ends with the child, and the output closes only with the process it left behind.
TEST(ProcessTest, WaitEndsWithTheChildAndTheOutputClosesWithWhatItStarted) {
  Process child({"sh", "-c", "sleep 600 & echo \"$!\" >&2; echo done >&2"}, {});
  EXPECT_EQ(child.Wait(), 0);
  const std::string output = child.Stderr();
  EXPECT_TRUE(output.ends_with("\ndone\n")) << output;
  const pid_t left_behind = std::stoi(output);
  ASSERT_GT(left_behind, 0);
  EXPECT_FALSE(child.WaitForOutputClosed(std::chrono::milliseconds(300)));
  ::kill(left_behind, SIGTERM);
  EXPECT_TRUE(child.WaitForOutputClosed());
}

}  // namespace
}  // namespace quillport::testing
