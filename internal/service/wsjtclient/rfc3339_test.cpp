#include "internal/service/wsjtclient/rfc3339.h"

#include <gtest/gtest.h>

#include "internal/base/quote.h"

namespace quillport::wsjtclient {
namespace {

using namespace std::chrono;

TEST(ParseRFC3339Test, AcceptsZuluOffsetsAndFractions) {
  const proto::Millis base{sys_days{2024y / 3 / 9}};
  struct Case {
    const char* text;
    proto::Millis want;
  };
  const Case cases[] = {
      {"2024-03-09T18:04:30Z", base + 18h + 4min + 30s},
      {"2024-03-09T20:04:30+02:00", base + 18h + 4min + 30s},
      {"2024-03-09T12:34:30-05:30", base + 18h + 4min + 30s},
      {"2024-03-09T00:30:00+01:00", base - 30min},
      {"2024-03-09T18:04:30.5Z", base + 18h + 4min + 30s + 500ms},
      {"2024-03-09T18:04:30.123999999Z", base + 18h + 4min + 30s + 123ms},
      {"2024-03-09T18:04:30.000000000001Z", base + 18h + 4min + 30s},
      {"1969-12-31T23:59:59.999Z", proto::Millis{} - 1ms},
      {"2024-02-29T00:00:00Z", proto::Millis{sys_days{2024y / 2 / 29}}},
  };
  for (const Case& c : cases) {
    auto got = ParseRFC3339(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got.value(), c.want) << c.text;
  }
}

TEST(ParseRFC3339Test, RefusesEverythingElse) {
  struct Case {
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {"", "not an RFC 3339 date-time"},
      {"2024-03-09", "not an RFC 3339 date-time"},
      {"2024-03-09 18:04:30Z", "not an RFC 3339 date-time"},
      {"2024-03-09t18:04:30Z", "not an RFC 3339 date-time"},
      {"2024-03-09T18:04:30", "not an RFC 3339 date-time"},
      {"2024-03-09T18:04:30z", "not an RFC 3339 date-time"},
      {"2024-03-09T18:04:30+0200", "not an RFC 3339 date-time"},
      {"2024-03-09T18:04:30.Z", "not an RFC 3339 date-time"},
      {"2024-03-09T18:04:30Z ", "not an RFC 3339 date-time"},
      {"2024-03-09T18:4:30Z0", "not an RFC 3339 date-time"},
      {"+024-03-09T18:04:30Z", "not an RFC 3339 date-time"},
      {"2024-13-09T18:04:30Z", "month out of range"},
      {"2024-00-09T18:04:30Z", "month out of range"},
      {"2023-02-29T18:04:30Z", "day out of range"},
      {"2024-03-00T18:04:30Z", "day out of range"},
      {"2024-03-09T24:00:00Z", "hour out of range"},
      {"2024-03-09T18:60:30Z", "minute out of range"},
      {"2024-03-09T18:04:60Z", "second out of range"},
      {"2024-03-09T18:04:30+24:00", "time zone offset out of range"},
  };
  for (const Case& c : cases) {
    auto got = ParseRFC3339(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), "parsing time " + Quote(c.text) + ": " + c.why);
  }
}

}  // namespace
}  // namespace quillport::wsjtclient
