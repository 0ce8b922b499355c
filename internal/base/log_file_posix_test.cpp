#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/log_file.h"
#include "tests/support/support.h"

namespace quillport {
namespace {

using log::RotatingFile;

// While alive, no file of this process may grow past `bytes`: a write that crosses the limit is
// cut short, as on a disk that fills up in the middle of it.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST(RotatingFilePosix, ALineWrittenInPartIsCutOffAgain) {
  testing::TempDir dir;
  RotatingFile file(dir.path());
  ASSERT_FALSE(file.Append("before\n"));
  {
    FileSizeLimit limit(12);
    const Error err = file.Append("a line longer than the room left\n");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("File too large"), std::string::npos) << err.Message();
  }
  EXPECT_EQ(testing::ReadFile(dir.path() / "quillport.log"), "before\n");
}

TEST(RotatingFilePosix, AFullDiskIsReportedOnce) {
  testing::TempDir dir;
  ASSERT_EQ(::symlink("/dev/full", (dir.path() / "quillport.log").c_str()), 0);
  RotatingFile file(dir.path(), {.retry_after = {}});
  const Error err = file.Append("line\n");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("No space left on device"), std::string::npos) << err.Message();
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(file.Append("line\n")) << "reported again";
}

}  // namespace
}  // namespace quillport
