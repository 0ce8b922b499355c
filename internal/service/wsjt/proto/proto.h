#pragma once

// The byte format of the WSJT-X UDP message protocol: the records that travel in it, one
// encoder per outgoing kind and the two decoders for Reply and QSO Logged bodies.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace quillport::proto {

using Bytes = std::vector<std::uint8_t>;
// An instant in UTC with millisecond resolution.
using Millis = std::chrono::sys_time<std::chrono::milliseconds>;

inline constexpr std::uint32_t kMagic = 0xADBCCBDA;

// Message types.
inline constexpr std::uint32_t kHeartbeat = 0;
inline constexpr std::uint32_t kStatus = 1;
inline constexpr std::uint32_t kDecode = 2;
inline constexpr std::uint32_t kReply = 4;
inline constexpr std::uint32_t kQSOLogged = 5;
inline constexpr std::uint32_t kLocation = 11;
inline constexpr std::uint32_t kLoggedADIF = 12;

// Mode name to the protocol's one-character mode code; exact, case-sensitive lookups.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> ModeChars{{
    {"FT8", "~"},
    {"FT4", "+"},
}};

// The code of `mode` in ModeChars, or empty when it has none.
std::string_view ModeChar(std::string_view mode);

// The one decoding error: "wsjt: short packet".
extern const Error ErrShortPacket;

// A point in time that travels in JSON as RFC 3339 text in UTC: it ends in Z and carries a
// fraction of a second only when that is not zero, without trailing zeros.
class Timestamp {
 public:
  Timestamp() : Timestamp(Millis{}) {}
  explicit Timestamp(Millis time);

  Millis Time() const { return time_; }
  // RFC 3339 has four-digit years only: outside 0000-9999 the text is empty.
  bool InRange() const { return size_ > 0; }
  std::string_view Text() const { return {text_.data(), size_}; }
  // The JSON mapping writes anything that reads as text as a JSON string.
  operator std::string_view() const { return Text(); }  // NOLINT(google-explicit-constructor)

  friend bool operator==(const Timestamp& a, const Timestamp& b) { return a.time_ == b.time_; }

 private:
  Millis time_;
  std::array<char, 24> text_{};
  std::uint8_t size_ = 0;
};

// One decode that the console reports, to be passed on to local applications.
struct Decode {
  std::int32_t SNR = 0;
  double DeltaTime = 0;  // seconds
  std::uint32_t DeltaFreq = 0;
  std::string Message;
  std::string Mode;  // not written as such: the caller passes the mode text to write

  bool operator==(const Decode&) const = default;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field{"snr", &Decode::SNR}, json::Field{"delta_time", &Decode::DeltaTime},
        json::Field{"delta_freq", &Decode::DeltaFreq}, json::Field{"message", &Decode::Message},
        json::Field{"mode", &Decode::Mode});
  }
};

// The operating state that the console reports; written field by field, in this order.
struct Status {
  std::uint64_t Freq = 0;
  std::string Mode;
  std::string DXCall;
  std::string Report;
  std::string TxMode;
  bool TxEnabled = false;
  bool Transmitting = false;
  bool Decoding = false;
  std::uint32_t RxDF = 0;
  std::uint32_t TxDF = 0;
  std::string DECall;
  std::string DEGrid;
  std::string DXGrid;
  bool TxWatchdog = false;
  std::string SubMode;
  bool FastMode = false;
  std::uint8_t SpecialOperationMode = 0;
  std::uint32_t FreqTolerance = 0;
  std::uint32_t TRPeriod = 0;
  std::string ConfigName;
  std::string TxMessage;

  bool operator==(const Status&) const = default;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field{"freq", &Status::Freq}, json::Field{"mode", &Status::Mode},
        json::Field{"dx_call", &Status::DXCall}, json::Field{"report", &Status::Report},
        json::Field{"tx_mode", &Status::TxMode}, json::Field{"tx_enabled", &Status::TxEnabled},
        json::Field{"transmitting", &Status::Transmitting},
        json::Field{"decoding", &Status::Decoding}, json::Field{"rx_df", &Status::RxDF},
        json::Field{"tx_df", &Status::TxDF}, json::Field{"de_call", &Status::DECall},
        json::Field{"de_grid", &Status::DEGrid}, json::Field{"dx_grid", &Status::DXGrid},
        json::Field{"tx_watchdog", &Status::TxWatchdog}, json::Field{"sub_mode", &Status::SubMode},
        json::Field{"fast_mode", &Status::FastMode},
        json::Field{"special_operation_mode", &Status::SpecialOperationMode},
        json::Field{"freq_tolerance", &Status::FreqTolerance},
        json::Field{"tr_period", &Status::TRPeriod},
        json::Field{"config_name", &Status::ConfigName},
        json::Field{"tx_message", &Status::TxMessage});
  }
};

// A local application's request to answer one decode, as received.
struct Reply {
  std::uint32_t Time = 0;  // milliseconds since midnight UTC
  std::int32_t SNR = 0;
  double DeltaTime = 0;
  std::uint32_t DeltaFreq = 0;
  std::string Mode;  // as received: a mode character is not mapped back
  std::string Message;
  bool LowConfidence = false;

  bool operator==(const Reply&) const = default;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field{"time", &Reply::Time}, json::Field{"snr", &Reply::SNR},
        json::Field{"delta_time", &Reply::DeltaTime}, json::Field{"delta_freq", &Reply::DeltaFreq},
        json::Field{"mode", &Reply::Mode}, json::Field{"message", &Reply::Message},
        json::Field{"low_confidence", &Reply::LowConfidence});
  }
};

// One logged contact. Only ever written as JSON.
struct QSO {
  Timestamp LoggedAt;
  std::string Callsign;
  std::string Grid;
  std::uint64_t Frequency = 0;
  std::string Mode;
  std::string RSTSent;
  std::string RSTReceived;
  std::string Notes;
  std::string Operator;
  std::string MyCallsign;
  std::string MyGrid;
  std::string ExchangeSent;
  std::string ExchangeReceived;

  bool operator==(const QSO&) const = default;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field{"logged_at", &QSO::LoggedAt}, json::Field{"callsign", &QSO::Callsign},
        json::Field{"grid", &QSO::Grid}, json::Field{"frequency", &QSO::Frequency},
        json::Field{"mode", &QSO::Mode}, json::Field{"rst_sent", &QSO::RSTSent},
        json::Field{"rst_received", &QSO::RSTReceived}, json::Field{"notes", &QSO::Notes},
        json::Field{"operator", &QSO::Operator}, json::Field{"my_callsign", &QSO::MyCallsign},
        json::Field{"my_grid", &QSO::MyGrid}, json::Field{"exchange_sent", &QSO::ExchangeSent},
        json::Field{"exchange_received", &QSO::ExchangeReceived});
  }
};

// Field writers: each appends to `buffer`.
void WriteBool(Bytes& buffer, bool value);
void WriteUTF8(Bytes& buffer, std::string_view text);
// Day number, milliseconds since midnight and time-spec 1 (UTC): 13 bytes.
void WriteQDateTime(Bytes& buffer, Millis time);

// Milliseconds elapsed since the last UTC midnight, by the system clock.
std::uint32_t QTimeUTCNow();

// Each returns one complete datagram.
Bytes EncodeHeartbeat(std::string_view id, std::uint32_t schema, std::string_view version);
Bytes EncodeLocation(std::string_view id, std::uint32_t schema, std::string_view location);
Bytes EncodeDecode(std::string_view id, std::uint32_t schema, const Decode& d,
                   std::string_view mode, std::uint32_t time);
Bytes EncodeStatus(std::string_view id, std::uint32_t schema, const Status& s);
Bytes EncodeQSOLogged(std::string_view id, std::uint32_t schema, const QSO& q);
Bytes EncodeLoggedADIF(std::string_view id, std::uint32_t schema, std::string_view adif);

// `body` is what follows the id of a received datagram. Never reads outside it; every body
// that ends before a field it must hold gives ErrShortPacket.
Result<Reply> DecodeReply(std::span<const std::uint8_t> body);
Result<QSO> DecodeQSOLogged(std::span<const std::uint8_t> body);

// The header of a received datagram, as far as the socket layers check it.
struct Header {
  std::uint32_t type = 0;
  // Where the body starts (just after the id); 0 when the datagram is too short for the id.
  std::size_t body_offset = 0;
};
// False unless `datagram` has at least 12 bytes and starts with the magic number.
bool ReadHeader(std::span<const std::uint8_t> datagram, Header& header);

}  // namespace quillport::proto
