/*
 * Writes and reads the big-endian datagrams of the WSJT-X protocol. Each encoder starts with
 * header(), which reserves the whole size, and then appends its fields in wire order. For incoming
 * data, ReadHeader checks the magic number and finds where the body starts, and a decoder then
 * runs a Reader over that body. The Reader remembers its first failure, so decoders read all
 * required fields in a row and test failed() once. Field order is the format: reordering writes or
 * reads breaks compatibility.
 */
#include "internal/service/wsjt/proto/proto.h"

#include <bit>
#include <cstring>
#include <string>

namespace quillport::proto {
namespace {

constexpr std::int64_t kMillisPerDay = 86400000;
// Julian Day Number of 1970-01-01 times the milliseconds of a day.
constexpr std::int64_t kUnixEpochJulianMillis = 210866803200000;
// Eight bytes of day number, four of milliseconds and one of time spec; an offset, where present,
// comes on top.
constexpr std::size_t kDateTimeSize = 13;
constexpr std::uint8_t kTimeSpecUTC = 1;
constexpr std::uint8_t kTimeSpecOffset = 2;

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999Z.
constexpr std::int64_t kMinRFC3339Millis = -62167219200000;
constexpr std::int64_t kMaxRFC3339Millis = 253402300799999;

// Most significant byte first on any host: 0xADBCCBDA becomes AD BC CB DA.
void putU32(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 24));
  b.push_back(static_cast<std::uint8_t>(v >> 16));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

void putU64(Bytes& b, std::uint64_t v) {
  putU32(b, static_cast<std::uint32_t>(v >> 32));
  putU32(b, static_cast<std::uint32_t>(v));
}

void putRaw(Bytes& b, std::string_view text) {
  const std::size_t at = b.size();
  b.resize(at + text.size());
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(b.data() + at, text.data(), text.size());
}

// Negative values travel as two's complement: -10 is written as 0xFFFFFFF6.
void putI32(Bytes& b, std::int32_t v) { putU32(b, static_cast<std::uint32_t>(v)); }
void putDouble(Bytes& b, double v) { putU64(b, std::bit_cast<std::uint64_t>(v)); }

// Must match what WriteUTF8 appends, a four-byte count and then the text: "FT8" takes 7 bytes.
std::size_t textSize(std::string_view text) { return 4 + text.size(); }

// A fresh buffer holding the header, with room for `body_size` more bytes so the datagram is
// built with one allocation.
Bytes header(std::string_view id, std::uint32_t schema, std::uint32_t type, std::size_t body_size) {
  Bytes b;
  // The 12 covers the magic number, schema and type. The total only reserves space, so a wrong sum
  // costs a reallocation and leaves the output unchanged.
  b.reserve(12 + textSize(id) + body_size);
  putU32(b, kMagic);
  putU32(b, schema);
  putU32(b, type);
  WriteUTF8(b, id);
  return b;
}

// The caller must make sure that four bytes are readable at `p`.
std::uint32_t getU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Reads fields left to right; the first field that does not fit sets failed() and every
// later read returns zero.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> body) : body_(body) {}

  bool failed() const { return failed_; }
  bool atEnd() const { return pos_ == body_.size(); }

  std::uint8_t u8() { return need(1) ? body_[pos_++] : 0; }

  std::uint32_t u32() {
    if (!need(4)) return 0;
    const std::uint32_t v = getU32(body_.data() + pos_);
    pos_ += 4;
    return v;
  }

  std::uint64_t u64() {
    // The high half is read in its own statement because the operands of | have no fixed
    // evaluation order. If only the low half is missing, the high half is still returned, so
    // callers must rely on failed().
    const std::uint64_t high = u32();
    return (high << 32) | u32();
  }

  // With `null_marker`, a count of 0xFFFFFFFF is an empty text with no bytes behind it.
  std::string text(bool null_marker) {
    const std::uint32_t n = u32();
    // The marker is tested before need(), which would otherwise count it as a length that does not
    // fit. need() comes before the string is built, so a huge false count allocates nothing.
    if (failed_ || (null_marker && n == 0xFFFFFFFF) || !need(n)) return {};
    std::string s(reinterpret_cast<const char*>(body_.data() + pos_), n);
    pos_ += n;
    return s;
  }

  void skipText() {
    const std::uint32_t n = u32();
    // The null marker is accepted here unconditionally, with no bytes to skip.
    if (failed_ || n == 0xFFFFFFFF || !need(n)) return;
    pos_ += n;
  }

  Millis dateTime() {
    if (!need(kDateTimeSize)) return {};
    // Modular arithmetic: a day number far out of range wraps instead of overflowing.
    const std::uint64_t day = u64();
    const std::uint64_t ms = u32();
    // Day 2440588 at 0 ms gives exactly 0, the Unix epoch; day 2440589 at 1000 ms gives 86401000.
    std::uint64_t total = day * kMillisPerDay + ms - std::uint64_t{kUnixEpochJulianMillis};
    // Only spec 2 is followed by an offset in seconds; each other value is read as UTC. The offset
    // is subtracted to get from local time to UTC, so 3600 takes off 3600000 ms, and sign
    // extension lets a negative offset add time.
    if (u8() == kTimeSpecOffset) {
      const auto offset = static_cast<std::int32_t>(u32());
      total -= static_cast<std::uint64_t>(static_cast<std::int64_t>(offset)) * 1000;
    }
    // Needed again because the offset lies beyond the 13 bytes checked at the start.
    if (failed_) return {};
    return Millis{std::chrono::milliseconds{static_cast<std::int64_t>(total)}};
  }

 private:
  bool need(std::size_t n) {
    // pos_ never exceeds the size, so the subtraction cannot wrap, whereas pos_ + n could. Once
    // set, failed_ stays set.
    if (failed_ || body_.size() - pos_ < n) failed_ = true;
    return !failed_;
  }

  std::span<const std::uint8_t> body_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// Fills from the right and pads with zeros, so 7 in width 2 gives "07". The value must not be
// negative; digits beyond the width are lost. Returns the position after the last digit.
char* putDigits(char* out, std::int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

}  // namespace

const Error ErrShortPacket = Error::New("wsjt: short packet");

std::string_view ModeChar(std::string_view mode) {
  // The returned code views a string literal, so it stays valid for the whole program.
  for (const auto& [name, code] : ModeChars) {
    if (name == mode) return code;
  }
  return {};
}

Timestamp::Timestamp(Millis time) : time_(time) {
  using namespace std::chrono;
  const std::int64_t ms = time.time_since_epoch().count();
  // Outside the range size_ stays 0, which is what InRange() tests. Inside it the year fits four
  // digits and the longest text, with three decimals, exactly fills the 24 characters.
  if (ms < kMinRFC3339Millis || ms > kMaxRFC3339Millis) return;
  // Rounds down rather than toward zero, so times before 1970 keep a non-negative clock: -1 ms is
  // 23:59:59.999 on 1969-12-31.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};

  char* p = text_.data();
  p = putDigits(p, static_cast<int>(date.year()), 4);
  *p++ = '-';
  p = putDigits(p, static_cast<unsigned>(date.month()), 2);
  *p++ = '-';
  p = putDigits(p, static_cast<unsigned>(date.day()), 2);
  *p++ = 'T';
  p = putDigits(p, clock.hours().count(), 2);
  *p++ = ':';
  p = putDigits(p, clock.minutes().count(), 2);
  *p++ = ':';
  p = putDigits(p, clock.seconds().count(), 2);
  std::int64_t fraction = clock.subseconds().count();
  if (fraction != 0) {
    int width = 3;
    // Drops trailing zeros while the width keeps the leading ones: 120 ms gives ".12" and 5 ms
    // gives ".005". The check for zero above is what lets this loop end.
    while (fraction % 10 == 0) {
      fraction /= 10;
      --width;
    }
    *p++ = '.';
    p = putDigits(p, fraction, width);
  }
  *p++ = 'Z';
  size_ = static_cast<std::uint8_t>(p - text_.data());
}

void WriteBool(Bytes& buffer, bool value) { buffer.push_back(value ? 1 : 0); }

void WriteUTF8(Bytes& buffer, std::string_view text) {
  // The count is in bytes, not characters. Empty text is written as count 0, never as the null
  // marker.
  putU32(buffer, static_cast<std::uint32_t>(text.size()));
  putRaw(buffer, text);
}

void WriteQDateTime(Bytes& buffer, Millis time) {
  const std::int64_t ms = time.time_since_epoch().count();
  // Adding the half day makes the day number change at midnight instead of noon, so the epoch
  // gives 2440588 and the cast drops the time of day.
  const double julian = (2440587.5 + static_cast<double>(ms) / 86400000.0) + 0.5;
  putU64(buffer, static_cast<std::uint64_t>(static_cast<std::int64_t>(julian)));
  // The second remainder keeps times before 1970 in range: -1 ms becomes 86399999, which belongs
  // to day 2440587.
  putU32(buffer,
         static_cast<std::uint32_t>(((ms % kMillisPerDay) + kMillisPerDay) % kMillisPerDay));
  buffer.push_back(kTimeSpecUTC);
}

std::uint32_t QTimeUTCNow() {
  using namespace std::chrono;
  const auto now = floor<milliseconds>(system_clock::now());
  // The difference is always below 86400000, so it fits in 32 bits.
  return static_cast<std::uint32_t>((now - floor<days>(now)).count());
}

Bytes EncodeHeartbeat(std::string_view id, std::uint32_t schema, std::string_view version) {
  Bytes b = header(id, schema, kHeartbeat, 4 + textSize(version) + textSize(""));
  // The schema number goes out twice, once in the header and once as the first body field.
  putU32(b, schema);
  WriteUTF8(b, version);
  WriteUTF8(b, "");  // revision
  return b;
}

Bytes EncodeLocation(std::string_view id, std::uint32_t schema, std::string_view location) {
  Bytes b = header(id, schema, kLocation, textSize(location));
  WriteUTF8(b, location);
  return b;
}

// The mode text and the time come from the arguments; d.Mode is not used.
Bytes EncodeDecode(std::string_view id, std::uint32_t schema, const Decode& d,
                   std::string_view mode, std::uint32_t time) {
  Bytes b =
      header(id, schema, kDecode, 1 + 4 + 4 + 8 + 4 + textSize(mode) + textSize(d.Message) + 2);
  WriteBool(b, true);  // new
  putU32(b, time);
  putI32(b, d.SNR);
  putDouble(b, d.DeltaTime);
  putU32(b, d.DeltaFreq);
  WriteUTF8(b, mode);
  WriteUTF8(b, d.Message);
  WriteBool(b, false);  // low confidence
  WriteBool(b, false);  // off air
  return b;
}

Bytes EncodeStatus(std::string_view id, std::uint32_t schema, const Status& s) {
  const std::size_t texts = textSize(s.Mode) + textSize(s.DXCall) + textSize(s.Report) +
                            textSize(s.TxMode) + textSize(s.DECall) + textSize(s.DEGrid) +
                            textSize(s.DXGrid) + textSize(s.SubMode) + textSize(s.ConfigName) +
                            textSize(s.TxMessage);
  // Frequency, three flags, two DF values, watchdog, fast mode, special operation mode, tolerance
  // and period, in that order, plus the texts.
  Bytes b = header(id, schema, kStatus, 8 + 3 + 4 + 4 + 1 + 1 + 1 + 4 + 4 + texts);
  putU64(b, s.Freq);
  WriteUTF8(b, s.Mode);
  WriteUTF8(b, s.DXCall);
  WriteUTF8(b, s.Report);
  WriteUTF8(b, s.TxMode);
  WriteBool(b, s.TxEnabled);
  WriteBool(b, s.Transmitting);
  WriteBool(b, s.Decoding);
  putU32(b, s.RxDF);
  putU32(b, s.TxDF);
  WriteUTF8(b, s.DECall);
  WriteUTF8(b, s.DEGrid);
  WriteUTF8(b, s.DXGrid);
  WriteBool(b, s.TxWatchdog);
  WriteUTF8(b, s.SubMode);
  WriteBool(b, s.FastMode);
  b.push_back(s.SpecialOperationMode);
  putU32(b, s.FreqTolerance);
  putU32(b, s.TRPeriod);
  WriteUTF8(b, s.ConfigName);
  WriteUTF8(b, s.TxMessage);
  return b;
}

Bytes EncodeQSOLogged(std::string_view id, std::uint32_t schema, const QSO& q) {
  const std::size_t texts = textSize(q.Callsign) + textSize(q.Grid) + textSize(q.Mode) +
                            textSize(q.RSTSent) + textSize(q.RSTReceived) + textSize("") +
                            textSize(q.Notes) + textSize("") + textSize(q.Operator) +
                            textSize(q.MyCallsign) + textSize(q.MyGrid) + textSize(q.ExchangeSent) +
                            textSize(q.ExchangeReceived) + textSize("");
  Bytes b = header(id, schema, kQSOLogged, 2 * kDateTimeSize + 8 + texts);
  // QSO holds a single time, so the same instant is written as both the end and the start of the
  // contact.
  WriteQDateTime(b, q.LoggedAt.Time());  // off
  WriteUTF8(b, q.Callsign);
  WriteUTF8(b, q.Grid);
  putU64(b, q.Frequency);
  WriteUTF8(b, q.Mode);
  WriteUTF8(b, q.RSTSent);
  WriteUTF8(b, q.RSTReceived);
  WriteUTF8(b, "");  // transmit power
  WriteUTF8(b, q.Notes);
  WriteUTF8(b, "");                      // name
  WriteQDateTime(b, q.LoggedAt.Time());  // on
  WriteUTF8(b, q.Operator);
  WriteUTF8(b, q.MyCallsign);
  WriteUTF8(b, q.MyGrid);
  WriteUTF8(b, q.ExchangeSent);
  WriteUTF8(b, q.ExchangeReceived);
  WriteUTF8(b, "");  // propagation mode
  return b;
}

Bytes EncodeLoggedADIF(std::string_view id, std::uint32_t schema, std::string_view adif) {
  constexpr std::string_view kHead = "<adif_ver:5>3.1.4<programid:";
  constexpr std::string_view kEndOfHeader = "<EOH>";
  const std::string length = std::to_string(id.size());
  const std::size_t text_size =
      kHead.size() + length.size() + 1 + id.size() + kEndOfHeader.size() + adif.size();
  Bytes b = header(id, schema, kLoggedADIF, 4 + text_size);
  // This count precedes the text, so text_size must be exact here, not just an estimate. With a
  // six-byte id the parts before the record take 28 + 1 + 1 + 6 + 5 = 41 bytes.
  putU32(b, static_cast<std::uint32_t>(text_size));
  for (std::string_view part :
       {kHead, std::string_view(length), std::string_view(">"), id, kEndOfHeader, adif}) {
    putRaw(b, part);
  }
  return b;
}

Result<Reply> DecodeReply(std::span<const std::uint8_t> body) {
  Reader r(body);
  Reply reply;
  reply.Time = r.u32();
  reply.SNR = static_cast<std::int32_t>(r.u32());
  reply.DeltaTime = std::bit_cast<double>(r.u64());
  reply.DeltaFreq = r.u32();
  // The null marker is not accepted in a reply: 0xFFFFFFFF is taken as a length, and a body too
  // short for it fails.
  reply.Mode = r.text(false);
  reply.Message = r.text(false);
  if (r.failed()) return ErrShortPacket;
  // This last flag is optional: a body that ends before it is valid and means false. Only the
  // value 1 counts as true, and bytes after it are ignored.
  reply.LowConfidence = !r.atEnd() && r.u8() == 1;
  return reply;
}

Result<QSO> DecodeQSOLogged(std::span<const std::uint8_t> body) {
  Reader r(body);
  QSO q;
  // The end time is the one kept as LoggedAt. Reading must follow the order in EncodeQSOLogged,
  // including the fields that are skipped.
  const Millis off = r.dateTime();
  q.Callsign = r.text(true);
  q.Grid = r.text(true);
  q.Frequency = r.u64();
  q.Mode = r.text(true);
  q.RSTSent = r.text(true);
  q.RSTReceived = r.text(true);
  r.skipText();  // transmit power
  q.Notes = r.text(true);
  r.skipText();        // name
  (void)r.dateTime();  // date/time on: unused, but it must be complete
  q.Operator = r.text(true);
  q.MyCallsign = r.text(true);
  q.MyGrid = r.text(true);
  q.ExchangeSent = r.text(true);
  q.ExchangeReceived = r.text(true);
  // Whatever follows the received exchange, such as the propagation mode, is neither read nor
  // required.
  if (r.failed()) return ErrShortPacket;
  q.LoggedAt = Timestamp(off);
  return q;
}

bool ReadHeader(std::span<const std::uint8_t> datagram, Header& header) {
  if (datagram.size() < 12 || getU32(datagram.data()) != kMagic) return false;
  // The type sits after the magic number and the schema, which is not checked here.
  header.type = getU32(datagram.data() + 8);
  header.body_offset = 0;
  if (datagram.size() >= 16) {
    // Computed in 64 bits so that a count near 0xFFFFFFFF cannot wrap to a small offset. A
    // six-byte id puts the body at 22, and a datagram of exactly 22 bytes has an empty body.
    const std::uint64_t end = 16 + std::uint64_t{getU32(datagram.data() + 12)};
    if (end <= datagram.size()) header.body_offset = static_cast<std::size_t>(end);
  }
  return true;
}

}  // namespace quillport::proto
