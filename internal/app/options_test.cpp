#include "internal/app/options.h"

#include <gtest/gtest.h>

namespace quillport::app {
namespace {

TEST(ParseCommandLine, Spellings) {
  const struct {
    std::vector<std::string> args;
    bool show;
    std::optional<int> status;
    std::string message_start;
  } cases[] = {
      {{}, false, std::nullopt, ""},
      {{"-show"}, true, std::nullopt, ""},
      {{"--show"}, true, std::nullopt, ""},
      {{"-show=true"}, true, std::nullopt, ""},
      {{"-show=false"}, false, std::nullopt, ""},
      {{"--show=1"}, true, std::nullopt, ""},
      {{"-show", "-show=false"}, false, std::nullopt, ""},
      {{"extra", "-nonsense"}, false, std::nullopt, ""},  // options end at the first argument
      {{"-show", "--", "-nonsense"}, true, std::nullopt, ""},
      {{"-show", "-"}, true, std::nullopt, ""},
      {{"-h"}, false, 0, "Usage of quillport:\n"},
      {{"-help"}, false, 0, "Usage of quillport:\n"},
      {{"--help", "-nonsense"}, false, 0, "Usage of quillport:\n"},
      {{"-verbose"}, false, 2, "flag provided but not defined: -verbose\nUsage of quillport:\n"},
      {{"-show=yes"}, false, 2, "invalid boolean value \"yes\" for -show: parse error\n"},
      {{"-show="}, false, 2, "invalid boolean value \"\" for -show: parse error\n"},
      {{"---show"}, false, 2, "bad flag syntax: ---show\n"},
  };
  for (const auto& c : cases) {
    const std::string label = c.args.empty() ? "(none)" : c.args.front();
    CommandLine got = ParseCommandLine("quillport", c.args);
    EXPECT_EQ(got.exit_status, c.status) << label;
    EXPECT_EQ(got.options.Show, c.show) << label;
    EXPECT_EQ(got.message.rfind(c.message_start, 0), 0u) << label << ": " << got.message;
    if (got.exit_status) {
      EXPECT_NE(got.message.find("  -show\n    \tshow the settings window on launch\n"),
                std::string::npos)
          << label;
    }
  }
}

}  // namespace
}  // namespace quillport::app
