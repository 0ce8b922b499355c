#pragma once

// The WSJT-X listener: stands in for the UDP server of a local WSJT-X, answers its
// heartbeats, pushes the session's grid to it and hands its logged contacts to the console.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/config/config.h"
#include "internal/service/wsjt/proto/proto.h"
#include "internal/service/wsjtserver/wsjtx/wsjtx.h"
#include "internal/status/status.h"

namespace quillport::wsjtserver {

// "WSJT UDP Server Port must be between 1 and 65535".
extern const Error ErrInvalidPort;

struct Settings {
  bool Enabled = false;
  std::int64_t Port = 0;
  bool AutoGrid = false;
  bool LogContacts = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field{"enabled", &Settings::Enabled},
                           json::Field{"port", &Settings::Port},
                           json::Field{"auto_grid", &Settings::AutoGrid},
                           json::Field{"log_contacts", &Settings::LogContacts});
  }
};

// What the contact sink receives, as JSON.
struct QSOLoggedMessage {
  std::string Type = "wsjt_qso_logged";
  proto::QSO LogEntry;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field{"type", &QSOLoggedMessage::Type},
                           json::Field{"log_entry", &QSOLoggedMessage::LogEntry});
  }
};

// Takes one encoded message (or the error of encoding it) for the active console.
using Sink = std::function<void(Result<std::string>)>;

class Service {
 public:
  explicit Service(std::shared_ptr<config::Config> cfg);

  // Where logged contacts go; may be called before or after Start.
  void SetQSOSink(Sink fn);

  // Binds the socket when the listener is enabled; otherwise does nothing.
  // Where the service reports its state; none until set. Set before Start.
  void SetStatusBoard(std::shared_ptr<status::Board> board) { board_ = std::move(board); }

  void Start();
  // Stops the socket whatever the setting; logs "WSJT-X listener stopped".
  void Stop();

  Settings GetSettings() const;
  // Validates, stores and saves; restarts the socket when enabled or port changed. A listener
  // that then cannot start is an error too, though the settings are saved.
  Error SaveSettings(const Settings& s);

  // Whether WSJT-X on other computers is heard, not only this computer's: set from the
  // settings window, never from the console. Takes effect with the next datagram.
  bool AllowsLAN() const;
  Error SaveAllowLAN(bool allow);

  // Pushes the session's grid to WSJT-X when the listener and auto grid are on.
  void BroadcastGrid(const std::string& grid);

 private:
  Error start();
  void report(status::Line line);
  // The listening line with the time WSJT-X was last heard.
  void heard(std::int64_t port);
  void onQSOLogged(const proto::QSO& q);

  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<status::Board> board_;
  std::mutex sink_mu_;
  Sink qso_fn_;
  wsjtx::Socket socket_;  // last: stopped first, before the sink goes
};

// The JSON of a contact for the console. RFC 3339 has four-digit years only, so a contact
// dated outside 0000-9999 is an encoding error rather than a malformed date.
Result<std::string> EncodeQSOLogged(const QSOLoggedMessage& message);

}  // namespace quillport::wsjtserver
