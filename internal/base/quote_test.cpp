#include "internal/base/quote.h"

#include <gtest/gtest.h>

namespace quillport {
namespace {

TEST(Quote, EscapesLikeGoQuoting) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"TCI", R"("TCI")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nend\ttab\r", R"("line\nend\ttab\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x86\x92", "\"caf\xc3\xa9 \xe2\x86\x92\""},  // printable Unicode kept
      {"\xc2\x85", R"("\u0085")"},                                // C1 control
      {"bad\xff", R"("bad\xff")"},                                // invalid UTF-8 byte
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quillport
