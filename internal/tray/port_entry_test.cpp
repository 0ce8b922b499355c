#include "internal/tray/port_entry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace quillport::tray {
namespace {

TEST(ParsePortTest, Table) {
  const struct {
    const char* text;
    std::optional<std::int64_t> port;
  } cases[] = {
      {"40001", 40001},
      {"+40002", 40002},
      {"-1", -1},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"abc", std::nullopt},
      {"40001x", std::nullopt},
      {" 40001", std::nullopt},
      {"40001 ", std::nullopt},
      {"4e4", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParsePort(c.text), c.port) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace quillport::tray
