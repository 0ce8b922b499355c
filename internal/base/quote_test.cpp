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
      {"\xc2\x85", R"("\u0085")"},                                   // C1 control
      {"bad\xff", R"("bad\xff")"},                                   // invalid UTF-8 byte
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(PeerText, EscapesControlCodesAndCutsLongTextOnACharacter) {
  const std::string e256 = std::string(254, 'e') + "\xc3\xa9";  // 256 bytes, ending in a character
  std::string escaped_newlines;
  for (int i = 0; i < 256; ++i) escaped_newlines += "\\n";
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"Home \"QTH\" C:\\radio", "Home \"QTH\" C:\\radio"},  // quotes and backslashes kept
      {"a\nb\r\x1b[2J\x7f\xc2\x9b\xff", "a\\nb\\r\\x1b[2J\\x7f\\u009b\\xff"},
      {e256, e256},
      {e256 + "x", e256 + "... (257 bytes in all)"},
      // The cut falls inside the character: the whole character goes.
      {std::string(255, 'f') + "\xc3\xa9", std::string(255, 'f') + "... (257 bytes in all)"},
      {std::string(300, '\n'), escaped_newlines + "... (300 bytes in all)"},  // cut before escaping
  };
  for (const auto& c : cases) EXPECT_EQ(PeerText(c.in), c.want) << c.in.size();
}

}  // namespace
}  // namespace quillport
