#pragma once

// The WSJT-X feed: plays WSJT-X towards a local application, sending it the console's
// decodes, status, heartbeats and logged contacts, and handing its replies back.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/config/config.h"
#include "internal/service/wsjt/proto/proto.h"
#include "internal/service/wsjtclient/wsjtx/wsjtx.h"
#include "internal/status/status.h"

namespace quillport::wsjtclient {

// "WSJT UDP Client Port must be between 1 and 65535".
extern const Error ErrInvalidPort;

struct Settings {
  bool Enabled = false;
  std::string Host;
  std::int64_t Port = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field{"enabled", &Settings::Enabled},
                           json::Field{"host", &Settings::Host},
                           json::Field{"port", &Settings::Port});
  }
};

// One contact logged in the console.
struct LogEntry {
  std::string LoggedAt;  // RFC 3339 with a zone; a fraction of a second is accepted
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

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field{"logged_at", &LogEntry::LoggedAt}, json::Field{"callsign", &LogEntry::Callsign},
        json::Field{"grid", &LogEntry::Grid}, json::Field{"frequency", &LogEntry::Frequency},
        json::Field{"mode", &LogEntry::Mode}, json::Field{"rst_sent", &LogEntry::RSTSent},
        json::Field{"rst_received", &LogEntry::RSTReceived}, json::Field{"notes", &LogEntry::Notes},
        json::Field{"operator", &LogEntry::Operator},
        json::Field{"my_callsign", &LogEntry::MyCallsign},
        json::Field{"my_grid", &LogEntry::MyGrid},
        json::Field{"exchange_sent", &LogEntry::ExchangeSent},
        json::Field{"exchange_received", &LogEntry::ExchangeReceived});
  }
};

// What the reply sink receives, as JSON.
struct ReplyMessage {
  std::string Type = "wsjt_reply";
  proto::Reply Reply;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field{"type", &ReplyMessage::Type},
                           json::Field{"reply", &ReplyMessage::Reply});
  }
};

// Takes one encoded message (or the error of encoding it) for the active console.
using Sink = std::function<void(Result<std::string>)>;

class Service {
 public:
  explicit Service(std::shared_ptr<config::Config> cfg);

  // Where replies go; may be called before or after Start.
  void SetReplySink(Sink fn);

  // Opens the socket when the feed is enabled; otherwise does nothing.
  // Where the service reports its state; none until set. Set before Start.
  void SetStatusBoard(std::shared_ptr<status::Board> board) { board_ = std::move(board); }

  void Start();
  // Stops the socket whatever the setting; logs "WSJT-X client stopped".
  void Stop();

  Settings GetSettings() const;
  // Validates, stores and saves; restarts the socket when enabled, host or port changed. A feed
  // that then cannot start is an error too, though the settings are saved.
  Error SaveSettings(const Settings& s);

  // Each does nothing while the feed is disabled in the configuration.
  void SendDecode(const proto::Decode& d);
  void SendStatus(const proto::Status& s);
  void SendHeartbeat();
  // A QSO Logged datagram, then a Logged ADIF one when `adif` is not empty.
  void SendLoggedContact(const LogEntry& entry, std::string_view adif);

 private:
  Error start();
  void report(status::Line line);
  void onReply(const proto::Reply& r);
  bool enabled() const { return cfg_->GetWSJTClientEnabled(); }

  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<status::Board> board_;
  std::mutex sink_mu_;
  Sink reply_fn_;
  wsjtx::Socket socket_;  // last: stopped first, before the sink goes
};

}  // namespace quillport::wsjtclient
