#include "internal/service/wsjtclient/rfc3339.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/base/quote.h"

namespace quillport::wsjtclient {
namespace {

// The decimal number in text[from, from + n), or -1 when any of it is not a digit.
int number(std::string_view text, std::size_t from, std::size_t n) {
  int value = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool isDigit(std::string_view text, std::size_t i) {
  return i < text.size() && text[i] >= '0' && text[i] <= '9';
}

}  // namespace

Result<proto::Millis> ParseRFC3339(std::string_view text) {
  using namespace std::chrono;
  auto fail = [&](std::string_view why) {
    return Error::New(fmt::format("parsing time {}: {}", Quote(text), why));
  };
  constexpr std::string_view kBad = "not an RFC 3339 date-time";

  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return fail(kBad);
  }
  const int y = number(text, 0, 4), mo = number(text, 5, 2), d = number(text, 8, 2);
  const int h = number(text, 11, 2), mi = number(text, 14, 2), s = number(text, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0) return fail(kBad);
  if (mo < 1 || mo > 12) return fail("month out of range");
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  if (!date.ok()) return fail("day out of range");
  if (h > 23) return fail("hour out of range");
  if (mi > 59) return fail("minute out of range");
  if (s > 59) return fail("second out of range");

  std::size_t pos = 19;
  int ms = 0;
  if (text[pos] == '.' && isDigit(text, pos + 1)) {
    ++pos;
    for (int scale = 100; isDigit(text, pos); ++pos, scale /= 10) ms += (text[pos] - '0') * scale;
  }

  std::string_view zone = text.substr(pos);
  seconds offset{0};
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') {
      return fail(kBad);
    }
    const int oh = number(zone, 1, 2), om = number(zone, 4, 2);
    if (oh < 0 || om < 0) return fail(kBad);
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    offset = hours{oh} + minutes{om};
    if (zone[0] == '-') offset = -offset;
  }
  return proto::Millis{sys_days{date}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms} -
         offset;
}

}  // namespace quillport::wsjtclient
