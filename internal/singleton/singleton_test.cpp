#include "internal/singleton/singleton.h"

#include <gtest/gtest.h>

namespace quillport::singleton {
namespace {

TEST(ImageName, AppendsExeUnlessPresent) {
  const std::pair<std::string, std::string> cases[] = {
      {"quillport", "quillport.exe"},
      {"quillport.exe", "quillport.exe"},
      {"QUILLPORT.EXE", "QUILLPORT.EXE"},
      {"exe", "exe.exe"},
      {".exe", ".exe"},
      {"a.ex", "a.ex.exe"},
      {"Quillport.Exe", "Quillport.Exe"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(imageName(in), want) << in;
}

TEST(ParseProcessList, ListerOutputs) {
  const struct {
    const char* name;
    std::string output;
    std::vector<std::int64_t> want;
  } cases[] = {
      {"only this process",
       "\"quillport.exe\",\"4242\",\"Console\",\"1\",\"12,345 K\"\r\n",
       {4242}},
      {"two processes",
       "\"quillport.exe\",\"4242\",\"Console\",\"1\",\"12,345 K\"\r\n"
       "\"quillport.exe\",\"77\",\"Services\",\"0\",\"9,000 K\"\r\n",
       {4242, 77}},
      {"no match notice", "INFO: No tasks are running which match the specified criteria.\r\n", {}},
      {"empty output", "", {}},
      {"zero and text PIDs skipped",
       "\"a\",\"0\",\"s\"\n\"b\",\"x1\",\"s\"\n\"c\",\"-4\",\"s\"\n\"d\",\"+9\",\"s\"\n\n\"e\","
       "\"12\",\"s\"\n",
       {9, 12}},
      {"one-field records skipped", "only\nrecords\n", {}},
      {"quoted quotes and line ends", "\"a \"\"b\"\"\",\"5\"\n\"multi\nline\",\"6\"\n", {5, 6}},
  };
  for (const auto& c : cases) {
    auto pids = parseProcessList(c.output);
    ASSERT_TRUE(pids.ok()) << c.name << ": " << pids.error().Message();
    EXPECT_EQ(pids.value(), c.want) << c.name;
  }
}

TEST(ParseProcessList, MalformedCSVFails) {
  const std::pair<const char*, std::string> cases[] = {
      {"bare quote", "ab\"c,\"1\"\n"},
      {"uneven record", "\"a\",\"1\",\"x\"\n\"b\",\"2\"\n"},
      {"unterminated quote", "\"a,\"1\"\n"},
      {"text after closing quote", "\"a\"x,\"1\"\n"},
  };
  for (const auto& [name, output] : cases) {
    EXPECT_FALSE(parseProcessList(output).ok()) << name;
  }
}

TEST(ParseCSV, FieldsAndRecords) {
  auto records = parseCSV("a,\"b,c\",\"\"\r\n1,2,3");
  ASSERT_TRUE(records.ok());
  EXPECT_EQ(records.value(),
            (std::vector<std::vector<std::string>>{{"a", "b,c", ""}, {"1", "2", "3"}}));
}

}  // namespace
}  // namespace quillport::singleton
