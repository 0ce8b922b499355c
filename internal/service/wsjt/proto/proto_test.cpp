/*
 * Pins the wire format of the datagram codec and the JSON form of its records. Expected bytes come
 * from the helpers in testbytes.h, which share no code with the encoders, so an encoder and a
 * decoder that are wrong in the same way still fail here. Encoders are compared byte for byte.
 * Decoders are fed hand-built bodies, cut bodies and the encoders' own output with the header
 * sliced off. Most tests walk a table of cases, and the named ones print their name on failure.
 */
#include "internal/service/wsjt/proto/proto.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "internal/service/wsjt/proto/testing/testbytes.h"

namespace quillport::proto {
namespace {

using namespace std::chrono;
using testing::BE32;
using testing::BE64;
using testing::Cat;
using testing::Hex;
using testing::Raw;
using testing::Text;

// Adds a time of day to midnight UTC of `day`; with no time given the result is midnight itself.
Millis At(sys_days day, milliseconds time = {}) { return Millis{day} + time; }

// The 36 bytes are 12 for magic, schema and type, 7 for the id (count 4 plus "QZX"), 4 for the
// maximum schema, 9 for "1.0.0" with its count, and 4 for the empty revision.
TEST(EncodeTest, HeartbeatIsExactly36Bytes) {
  const Bytes expected =
      Hex("ADBCCBDA 00000002 00000000 00000003 515A58"  // header, id "QZX"
          "00000002 00000005 312E302E30 00000000");     // max schema, "1.0.0", empty revision
  EXPECT_EQ(EncodeHeartbeat("QZX", 2, "1.0.0"), expected);
  // Checks the hand-written expectation itself, so that a digit group lost from the hex literal
  // cannot go unnoticed.
  EXPECT_EQ(expected.size(), 36u);
}

// Covers the remaining encoders. Fields are written without names or tags, so their order and
// widths are the whole contract with the receiver; moving one field shifts everything after it.
TEST(EncodeTest, DatagramLayouts) {
  Decode d{
      .SNR = -12, .DeltaTime = 0.5, .DeltaFreq = 1500, .Message = "CQ K1ABC FN42", .Mode = "FT8"};
  // Neighbouring fields get different values where an exchange could otherwise hide: the three
  // flags in the middle give 01 00 01, and RxDF 1200 is followed by TxDF 1300. The empty SubMode
  // shows up as a bare zero count.
  Status s{.Freq = 14074000,
           .Mode = "FT8",
           .DXCall = "K1ABC",
           .Report = "-10",
           .TxMode = "FT8",
           .TxEnabled = true,
           .Transmitting = false,
           .Decoding = true,
           .RxDF = 1200,
           .TxDF = 1300,
           .DECall = "W9XYZ",
           .DEGrid = "EN52",
           .DXGrid = "FN42",
           .TxWatchdog = true,
           .SubMode = "",
           .FastMode = true,
           .SpecialOperationMode = 5,
           .FreqTolerance = 20,
           .TRPeriod = 15,
           .ConfigName = "Default",
           .TxMessage = "K1ABC W9XYZ EN52"};
  // Only some fields are set, so the expected datagram also shows where the unset ones leave empty
  // texts.
  QSO q;
  // Noon is 12 * 3600 * 1000 = 43200000 ms into day 2451545. The encoder writes this one instant
  // twice, in both date/time places of the message.
  q.LoggedAt = Timestamp(At(sys_days{2000y / 1 / 1}, 12h));
  q.Callsign = "K1ABC";
  q.Frequency = 14074000;
  q.Mode = "FT8";
  q.RSTSent = "-10";
  // This is the only non-empty text after the second date/time, which proves its place: four empty
  // texts come before it and one after it.
  q.ExchangeReceived = "X";

  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  // The ADIF cases depend on tag lengths counted in bytes: id "QZX" gives programid:3, and an
  // empty id gives programid:0 with nothing after the bracket. The header tags are added by the
  // encoder, not passed in by the caller.
  const Case cases[] = {
      {"location", EncodeLocation("Quillport", 3, "GRID:FN42"),
       Cat({Hex("ADBCCBDA 00000003 0000000B"), Text("Quillport"), Text("GRID:FN42")})},
      // The record's own Mode is not written, only the mode argument.
      {"decode", EncodeDecode("QZX", 2, d, "~", 43200123),
       Cat({Hex("ADBCCBDA 00000002 00000002"), Text("QZX"), Hex("01"), BE32(43200123),
            BE32(static_cast<std::uint32_t>(-12)), Hex("3FE0000000000000"), BE32(1500), Text("~"),
            Text("CQ K1ABC FN42"), Hex("00 00")})},
      {"status", EncodeStatus("QZX", 2, s),
       Cat({Hex("ADBCCBDA 00000002 00000001"),
            Text("QZX"),
            BE64(14074000),
            Text("FT8"),
            Text("K1ABC"),
            Text("-10"),
            Text("FT8"),
            Hex("01 00 01"),
            BE32(1200),
            BE32(1300),
            Text("W9XYZ"),
            Text("EN52"),
            Text("FN42"),
            Hex("01"),
            Hex("00000000"),
            Hex("01"),
            Hex("05"),
            BE32(20),
            BE32(15),
            Text("Default"),
            Text("K1ABC W9XYZ EN52")})},
      {"empty status", EncodeStatus("", 3, Status{}),
       Cat({Hex("ADBCCBDA 00000003 00000001 00000000"), BE64(0), Hex("00000000 00000000"),
            Hex("00000000 00000000 000000"), BE32(0), BE32(0),
            Hex("00000000 00000000 00000000 00 00000000 00 00"), BE32(0), BE32(0),
            Hex("00000000 00000000")})},
      // Empty texts are four zero bytes, never the null marker.
      {"qso logged", EncodeQSOLogged("QZX", 2, q),
       Cat({Hex("ADBCCBDA 00000002 00000005"),
            Text("QZX"),
            BE64(2451545),
            BE32(43200000),
            Hex("01"),
            Text("K1ABC"),
            Text(""),
            BE64(14074000),
            Text("FT8"),
            Text("-10"),
            Text(""),
            Text(""),
            Text(""),
            Text(""),
            BE64(2451545),
            BE32(43200000),
            Hex("01"),
            Text(""),
            Text(""),
            Text(""),
            Text(""),
            Text("X"),
            Text("")})},
      {"logged adif", EncodeLoggedADIF("QZX", 2, "<call:5>K1ABC <eor>"),
       Cat({Hex("ADBCCBDA 00000002 0000000C"), Text("QZX"),
            Text("<adif_ver:5>3.1.4<programid:3>QZX<EOH><call:5>K1ABC <eor>")})},
      {"logged adif, empty id", EncodeLoggedADIF("", 2, ""),
       Cat({Hex("ADBCCBDA 00000002 0000000C"), Text(""),
            Text("<adif_ver:5>3.1.4<programid:0><EOH>")})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// A date/time is a 64-bit day number, 32-bit milliseconds since midnight and a time-spec byte, 13
// bytes in all. Day 2440588 is 1970-01-01.
TEST(DateTimeTest, WritesJulianDayAndMillisecondsInUTC) {
  struct Case {
    Millis time;
    std::uint64_t day;
    std::uint32_t ms;
  };
  // The third case lies 1 ms before the epoch. The split must round down, giving day 2440587 and
  // 86399999 ms; rounding toward zero would give day 2440588 and -1 ms. The last case checks a
  // leap day.
  const Case cases[] = {
      {At(sys_days{1970y / 1 / 1}), 2440588, 0},
      {At(sys_days{2000y / 1 / 1}, 12h), 2451545, 43200000},
      {At(sys_days{1969y / 12 / 31}, 23h + 59min + 59s + 999ms), 2440587, 86399999},
      {At(sys_days{2024y / 2 / 29}, 1ms), 2460370, 1},
  };
  for (const Case& c : cases) {
    Bytes b;
    WriteQDateTime(b, c.time);
    EXPECT_EQ(b, Cat({BE64(c.day), BE32(c.ms), Hex("01")})) << c.day;
  }
}

// A QSO Logged body with the given date/time off and everything else empty.
Bytes QSOBodyWithOff(const Bytes& off) {
  // Follows the full field order: two texts, the frequency, six texts, the 13-byte date/time on,
  // then five texts. It stops after the received exchange, so the optional propagation mode is
  // absent and the decoder must accept that.
  return Cat({off, Text(""), Text(""), BE64(0), Text(""), Text(""), Text(""), Text(""), Text(""),
              Text(""), Hex("0000000000000000 00000000 01"), Text(""), Text(""), Text(""), Text(""),
              Text("")});
}

// Only spec 2 is followed by an offset, a signed 32-bit count of seconds east of UTC. The other
// specs tested have no further bytes and are taken as UTC.
TEST(DateTimeTest, ReadsEveryTimeSpec) {
  struct Case {
    const char* name;
    Bytes off;
    Millis want;
  };
  // The offset is subtracted to reach UTC. Midnight on 1970-01-01 at +3600 s becomes 23:00 the day
  // before, so the day changes too. At -5400 s, 12:00:00.250 becomes 13:30:00.250.
  const Case cases[] = {
      {"utc", Cat({BE64(2440588), BE32(0), Hex("01")}), At(sys_days{1970y / 1 / 1})},
      {"local reads as utc", Cat({BE64(2440588), BE32(0), Hex("00")}), At(sys_days{1970y / 1 / 1})},
      {"spec 3 reads as utc", Cat({BE64(2440588), BE32(0), Hex("03")}),
       At(sys_days{1970y / 1 / 1})},
      {"offset east", Cat({BE64(2440588), BE32(0), Hex("02"), BE32(3600)}),
       At(sys_days{1969y / 12 / 31}, 23h)},
      {"offset west",
       Cat({BE64(2451545), BE32(43200250), Hex("02"), BE32(static_cast<std::uint32_t>(-5400))}),
       At(sys_days{2000y / 1 / 1}, 13h + 30min + 250ms)},
  };
  for (const Case& c : cases) {
    auto q = DecodeQSOLogged(QSOBodyWithOff(c.off));
    // The value may be read only after success, so this has to stop the test rather than just
    // record a failure.
    ASSERT_TRUE(q.ok()) << c.name;
    EXPECT_EQ(q.value().LoggedAt.Time(), c.want) << c.name;
  }
}

TEST(DateTimeTest, WrittenInstantReadsBack) {
  QSO q;
  // The instants include one just before the epoch and one in 1582, where the count of
  // milliseconds is negative and the day split must still invert exactly.
  for (Millis t : {At(sys_days{1970y / 1 / 1}), At(sys_days{1969y / 12 / 31}, 86399999ms),
                   At(sys_days{2031y / 7 / 4}, 5h + 123ms), At(sys_days{1582y / 10 / 15})}) {
    q.LoggedAt = Timestamp(t);
    const Bytes datagram = EncodeQSOLogged("", 3, q);
    // Skips 16 bytes of header: magic, schema and type take 12, and the count of the empty id
    // takes 4.
    auto back = DecodeQSOLogged(std::span(datagram).subspan(16));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value().LoggedAt.Time(), t);
  }
}

// The clock cannot be replaced here, so the result is held between two readings taken around the
// call. This stays true however slowly the test runs, short of a whole day.
TEST(DateTimeTest, TimeOfDayNowLiesBetweenTwoClockReadings) {
  auto since_midnight = [] {
    const auto now = floor<milliseconds>(system_clock::now());
    return static_cast<std::uint32_t>((now - floor<days>(now)).count());
  };
  const std::uint32_t before = since_midnight();
  const std::uint32_t got = QTimeUTCNow();
  const std::uint32_t after = since_midnight();
  // If midnight falls between the readings, `after` is smaller than `before`, for example 86399990
  // and then 5. A correct value is then either at least the first or at most the second.
  if (after >= before) {
    EXPECT_GE(got, before);
    EXPECT_LE(got, after);
  } else {  // midnight passed in between
    EXPECT_TRUE(got >= before || got <= after);
  }
  // A day has 86400000 ms, so the largest valid value is one less.
  EXPECT_LT(got, 86400000u);
}

// Builds the 24 fixed bytes of a reply, up to and including the count of the mode text, and
// appends `rest`. The count is a separate argument so that a test can claim a length that the
// bytes in `rest` do not have.
Bytes ReplyBody(std::uint32_t mode_count, const Bytes& rest) {
  return Cat({BE32(45000000), BE32(static_cast<std::uint32_t>(-7)), Hex("BFC0000000000000"),
              BE32(2100), BE32(mode_count), rest});
}

// The low-confidence byte is optional and follows the message. Only the value 1 sets the flag: a
// missing byte, 0 and 2 all read as false, and bytes after it do not matter.
TEST(DecodeReplyTest, ParsesFieldsAndLowConfidence) {
  const Bytes good = Cat({ReplyBody(1, Raw("~")), Text("W9XYZ K1ABC -10")});
  struct Case {
    const char* name;
    Bytes body;
    bool low_confidence;
  };
  const Case cases[] = {
      {"ends after message", good, false},
      {"low confidence 1", Cat({good, Hex("01")}), true},
      {"low confidence 2", Cat({good, Hex("02")}), false},
      {"low confidence 0", Cat({good, Hex("00")}), false},
      {"trailing bytes ignored", Cat({good, Hex("01 FF FF FF FF 00")}), true},
  };
  for (const Case& c : cases) {
    auto r = DecodeReply(c.body);
    ASSERT_TRUE(r.ok()) << c.name;
    // The delta time is the double BFC0000000000000, exactly -0.125, so comparing for equality
    // involves no rounding.
    const Reply want{.Time = 45000000,
                     .SNR = -7,
                     .DeltaTime = -0.125,
                     .DeltaFreq = 2100,
                     .Mode = "~",
                     .Message = "W9XYZ K1ABC -10",
                     .LowConfidence = c.low_confidence};
    EXPECT_EQ(r.value(), want) << c.name;
  }
}

// In a reply the null marker 0xFFFFFFFF counts as a length that does not fit, so it fails. This
// differs from the QSO Logged decoder, where the same marker reads as an empty text.
TEST(DecodeReplyTest, ShortBodiesFail) {
  // 33 bytes: 24 fixed, 3 for the mode, then 4 and 2 for the message. With no low-confidence byte,
  // the end of the message is the end of the body, which the loop over all cuts below relies on.
  const Bytes good = Cat({ReplyBody(3, Raw("FT8")), Text("CQ")});
  struct Case {
    const char* name;
    Bytes body;
  };
  const Case cases[] = {
      {"empty", {}},
      {"23 bytes", Bytes(good.begin(), good.begin() + 23)},
      {"mode count is the null marker", Cat({ReplyBody(0xFFFFFFFF, Raw("FT8")), Text("CQ")})},
      {"mode past the end", ReplyBody(4, Raw("FT8"))},
      {"no message count", ReplyBody(3, Raw("FT8"))},
      {"message count cut", ReplyBody(3, Cat({Raw("FT8"), Hex("000000")}))},
      {"message past the end", ReplyBody(3, Cat({Raw("FT8"), BE32(3), Raw("CQ")}))},
      {"message count is the null marker", ReplyBody(3, Cat({Raw("FT8"), BE32(0xFFFFFFFF)}))},
  };
  for (const Case& c : cases) {
    auto r = DecodeReply(c.body);
    ASSERT_FALSE(r.ok()) << c.name;
    // Callers can match on the error's identity; the text is pinned as well, so rewording it
    // breaks this test.
    EXPECT_TRUE(r.error().Is(ErrShortPacket)) << c.name;
    EXPECT_EQ(r.error().Message(), "wsjt: short packet");
  }
  // Every cut before the end of the message fails; the full body parses.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(DecodeReply(std::span(good).first(n)).ok()) << n;
  }
  // Shows that the failures above came from the cuts and not from the body as a whole.
  EXPECT_TRUE(DecodeReply(good).ok());
}

// Shared by the round-trip, boundary and JSON tests, so a change here also changes the expected
// JSON string. The two reports differ to reveal an exchange, the quotes in Notes force escaping,
// and 250 ms exercises the fraction.
QSO SampleQSO() {
  QSO q;
  q.LoggedAt = Timestamp(At(sys_days{2024y / 3 / 9}, 18h + 4min + 30s + 250ms));
  q.Callsign = "K1ABC";
  q.Grid = "FN42";
  q.Frequency = 14074000;
  q.Mode = "FT8";
  q.RSTSent = "-10";
  q.RSTReceived = "-12";
  q.Notes = "first \"QSO\"";
  q.Operator = "W9XYZ";
  q.MyCallsign = "W9XYZ";
  q.MyGrid = "EN52";
  q.ExchangeSent = "1A";
  q.ExchangeReceived = "2B";
  return q;
}

TEST(DecodeQSOLoggedTest, ReadsWhatTheEncoderWrites) {
  const QSO q = SampleQSO();
  const Bytes datagram = EncodeQSOLogged("QZX", 2, q);
  // The id "QZX" has three bytes, so the header is 12 + 4 + 3 = 19 bytes long.
  auto back = DecodeQSOLogged(std::span(datagram).subspan(19));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), q);
}

// A count of 0xFFFFFFFF marks a null text and no bytes follow it. The decoder must not treat it as
// a length; it yields an empty text and goes on with the next field.
TEST(DecodeQSOLoggedTest, NullMarkersReadAsEmptyTexts) {
  const Bytes null = BE32(0xFFFFFFFF);
  const Bytes date = Cat({BE64(2460379), BE32(1000), Hex("01")});
  const Bytes body = Cat({date, null, null, BE64(7074000), null, null, null, null, null, null, date,
                          null, null, null, null, null});
  auto q = DecodeQSOLogged(body);
  ASSERT_TRUE(q.ok());
  QSO want;
  want.LoggedAt = Timestamp(At(sys_days{2024y / 3 / 9}, 1s));
  want.Frequency = 7074000;
  EXPECT_EQ(q.value(), want);
}

// Tries every possible cut, so that each field's length check is hit both at its count and inside
// its bytes.
TEST(DecodeQSOLoggedTest, BoundariesOfTheBody) {
  const Bytes full = EncodeQSOLogged("", 3, SampleQSO());
  const std::span<const std::uint8_t> body = std::span(full).subspan(16);
  // The propagation mode (the last four bytes) is optional; any cut before it fails.
  const std::size_t end_of_exchange = body.size() - 4;
  for (std::size_t n = 0; n < end_of_exchange; ++n) {
    auto q = DecodeQSOLogged(body.first(n));
    ASSERT_FALSE(q.ok()) << n;
    EXPECT_TRUE(q.error().Is(ErrShortPacket));
  }
  // Cuts of one to three bytes into the last count are accepted as well: a partial propagation
  // mode is no error.
  for (std::size_t n = end_of_exchange; n <= body.size(); ++n) {
    EXPECT_TRUE(DecodeQSOLogged(body.first(n)).ok()) << n;
  }

  // A time-spec 2 needs its four offset bytes, also in the unused date/time on.
  const Bytes off_cut = Cat({BE64(2440588), BE32(0), Hex("02")});
  EXPECT_FALSE(DecodeQSOLogged(off_cut).ok());
  const Bytes on_cut = Cat({BE64(2440588), BE32(0), Hex("01"), Text(""), Text(""), BE64(0),
                            Text(""), Text(""), Text(""), Text(""), Text(""), Text(""),
                            BE64(2440588), BE32(0), Hex("02"), Hex("000000")});
  EXPECT_FALSE(DecodeQSOLogged(on_cut).ok());
}

// Combines the largest signed day number, the largest millisecond count and the most negative
// offset. Turning such days into milliseconds exceeds 64 bits, and signed overflow is undefined in
// C++. Decoding must still succeed and give an instant that InRange() rejects.
TEST(DecodeQSOLoggedTest, HugeDayNumbersWrapInsteadOfOverflowing) {
  const Bytes body = QSOBodyWithOff(
      Cat({BE64(0x7FFFFFFFFFFFFFFF), BE32(0xFFFFFFFF), Hex("02"), BE32(0x80000000)}));
  auto q = DecodeQSOLogged(body);
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(q.value().LoggedAt.InRange());
}

TEST(JSONTest, RecordsUseTheirKeysInOrder) {
  Reply r{.Time = 1,
          .SNR = -2,
          .DeltaTime = 0.3,
          .DeltaFreq = 4,
          .Mode = "~",
          .Message = "CQ <DX>",
          .LowConfidence = true};
  EXPECT_EQ(json::Encode(r).value(),
            R"({"time":1,"snr":-2,"delta_time":0.3,"delta_freq":4,"mode":"~",)"
            R"("message":"CQ \u003cDX\u003e","low_confidence":true})");

  EXPECT_EQ(json::Encode(SampleQSO()).value(),
            R"({"logged_at":"2024-03-09T18:04:30.25Z","callsign":"K1ABC","grid":"FN42",)"
            R"("frequency":14074000,"mode":"FT8","rst_sent":"-10","rst_received":"-12",)"
            R"("notes":"first \"QSO\"","operator":"W9XYZ","my_callsign":"W9XYZ",)"
            R"("my_grid":"EN52","exchange_sent":"1A","exchange_received":"2B"})");

  Decode d;
  // json::Decode returns something that tests false on success, hence ASSERT_FALSE. The unknown
  // key "x" must be skipped without an error.
  ASSERT_FALSE(json::Decode(
      R"({"SNR":-3,"delta_time":1.5,"delta_freq":900,"message":"CQ","mode":"FT4","x":1})", d));
  EXPECT_EQ(
      d, (Decode{.SNR = -3, .DeltaTime = 1.5, .DeltaFreq = 900, .Message = "CQ", .Mode = "FT4"}));

  // The texts run from "A" to "I" and the small numbers from 1 to 5, so a key bound to the wrong
  // member shows up. The flags are all true because false is what an unread flag would hold.
  Status s;
  ASSERT_FALSE(json::Decode(
      R"({"freq":7074000,"mode":"FT8","dx_call":"A","report":"B","tx_mode":"C",)"
      R"("tx_enabled":true,"transmitting":true,"decoding":true,"rx_df":1,"tx_df":2,)"
      R"("de_call":"D","de_grid":"E","dx_grid":"F","tx_watchdog":true,"sub_mode":"G",)"
      R"("fast_mode":true,"special_operation_mode":3,"freq_tolerance":4,"tr_period":5,)"
      R"("config_name":"H","tx_message":"I"})",
      s));
  EXPECT_EQ(s, (Status{.Freq = 7074000,
                       .Mode = "FT8",
                       .DXCall = "A",
                       .Report = "B",
                       .TxMode = "C",
                       .TxEnabled = true,
                       .Transmitting = true,
                       .Decoding = true,
                       .RxDF = 1,
                       .TxDF = 2,
                       .DECall = "D",
                       .DEGrid = "E",
                       .DXGrid = "F",
                       .TxWatchdog = true,
                       .SubMode = "G",
                       .FastMode = true,
                       .SpecialOperationMode = 3,
                       .FreqTolerance = 4,
                       .TRPeriod = 5,
                       .ConfigName = "H",
                       .TxMessage = "I"}));
}

// Whole seconds have no fraction; otherwise trailing zeros are dropped but leading ones stay, so
// 250 ms gives .25 and 7 ms gives .007.
TEST(JSONTest, LoggedAtIsRFC3339InUTC) {
  struct Case {
    Millis time;
    const char* want;
  };
  const Case cases[] = {
      {At(sys_days{2024y / 3 / 9}, 18h), "2024-03-09T18:00:00Z"},
      {At(sys_days{2024y / 3 / 9}, 250ms), "2024-03-09T00:00:00.25Z"},
      {At(sys_days{2024y / 3 / 9}, 500ms), "2024-03-09T00:00:00.5Z"},
      {At(sys_days{2024y / 3 / 9}, 7ms), "2024-03-09T00:00:00.007Z"},
      {At(sys_days{1969y / 12 / 31}, 86399999ms), "1969-12-31T23:59:59.999Z"},
      {At(sys_days{0y / 1 / 1}), "0000-01-01T00:00:00Z"},
      {At(sys_days{9999y / 12 / 31}, 86399999ms), "9999-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    const Timestamp t(c.time);
    EXPECT_TRUE(t.InRange());
    EXPECT_EQ(t.Text(), c.want);
  }
  // RFC 3339 has four-digit years, so the range runs from the first millisecond of year 0 to the
  // last of year 9999. These two instants are the nearest ones outside it.
  EXPECT_FALSE(Timestamp(At(sys_days{10000y / 1 / 1})).InRange());
  EXPECT_FALSE(Timestamp(At(sys_days{0y / 1 / 1}) - 1ms).InRange());
}

// Matching is case-sensitive and trims nothing. An unknown mode gives an empty string, not a
// default character.
TEST(ModeCharsTest, OnlyExactNamesMap) {
  EXPECT_EQ(ModeChar("FT8"), "~");
  EXPECT_EQ(ModeChar("FT4"), "+");
  for (const char* other : {"ft8", "ft4", "JT65", "", "FT8 "}) EXPECT_EQ(ModeChar(other), "");
}

// The return value covers only the 12 fixed bytes and the magic. Trouble with the id does not fail
// the call but is reported as body_offset 0, so callers must check both.
TEST(ReadHeaderTest, ChecksMagicLengthAndId) {
  Header h;
  // 11 bytes, one short of magic, schema and type.
  EXPECT_FALSE(ReadHeader(Hex("ADBCCBDA 00000002 000000"), h));
  EXPECT_FALSE(ReadHeader(Hex("ADBCCBDB 00000002 00000004"), h));
  ASSERT_TRUE(ReadHeader(Hex("ADBCCBDA 00000002 00000004"), h));
  EXPECT_EQ(h.type, kReply);
  EXPECT_EQ(h.body_offset, 0u);
  // 12 + 4 + 2 = 18, which is also the size of the datagram: the id is complete and the body is
  // there but empty. That is different from offset 0.
  ASSERT_TRUE(ReadHeader(Hex("ADBCCBDA 00000003 00000005 00000002 4142"), h));
  EXPECT_EQ(h.type, kQSOLogged);
  EXPECT_EQ(h.body_offset, 18u);
  // The id claims three bytes where two are left. `h` still holds 18 from the call before, so the
  // offset must be reset and not just left alone.
  ASSERT_TRUE(ReadHeader(Hex("ADBCCBDA 00000003 00000005 00000003 4142"), h));
  EXPECT_EQ(h.body_offset, 0u);
  ASSERT_TRUE(ReadHeader(Hex("ADBCCBDA 00000003 00000005 FFFFFFFF 4142"), h));
  EXPECT_EQ(h.body_offset, 0u);
}

}  // namespace
}  // namespace quillport::proto
