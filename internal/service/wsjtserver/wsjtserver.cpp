#include "internal/service/wsjtserver/wsjtserver.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

#include <utility>

namespace quillport::wsjtserver {

const Error ErrInvalidPort = Error::New("WSJT UDP Server Port must be between 1 and 65535");

namespace {
constexpr char kName[] = "WSJT-X listener";
}  // namespace

Service::Service(std::shared_ptr<config::Config> cfg) : cfg_(std::move(cfg)) {}

void Service::SetQSOSink(Sink fn) {
  std::lock_guard lock(sink_mu_);
  qso_fn_ = std::move(fn);
}

void Service::Start() { start(); }

Error Service::start() {
  if (!cfg_->GetWSJTServerEnabled()) {
    report(status::Off(kName));
    return {};
  }
  const std::int64_t port = cfg_->GetWSJTServerPort();
  Error err = socket_.Start(
      port, {[this](const proto::QSO& q) { onQSOLogged(q); },
             [this] { return cfg_->GetWSJTServerAllowLAN(); }, [this, port] { heard(port); }});
  report(err ? status::Failed(kName, err.Message(), fmt::format("WSJT-X port {} unavailable", port))
             : status::Listening(kName, port));
  return err;
}

void Service::Stop() {
  socket_.Stop();
  report(status::Off(kName));
}

void Service::heard(std::int64_t port) {
  status::Line line = status::Listening(kName, port);
  line.text +=
      fmt::format(", last heard from WSJT-X at {:%H:%M:%S}", fmt::localtime(std::time(nullptr)));
  report(std::move(line));
}

void Service::report(status::Line line) {
  if (board_) board_->Set(status::Topic::WSJTListener, std::move(line));
}

Settings Service::GetSettings() const {
  return Settings{cfg_->GetWSJTServerEnabled(), cfg_->GetWSJTServerPort(),
                  cfg_->GetWSJTServerAutoGrid(), cfg_->GetWSJTServerLogContacts()};
}

Error Service::SaveSettings(const Settings& s) {
  if (s.Port <= 0 || s.Port > 65535) return ErrInvalidPort;
  const bool restart =
      s.Enabled != cfg_->GetWSJTServerEnabled() || s.Port != cfg_->GetWSJTServerPort();
  cfg_->SetWSJTServerEnabled(s.Enabled);
  cfg_->SetWSJTServerPort(s.Port);
  cfg_->SetWSJTServerAutoGrid(s.AutoGrid);
  cfg_->SetWSJTServerLogContacts(s.LogContacts);
  if (Error err = cfg_->Save()) return err;
  if (restart) {
    socket_.Stop();
    if (Error err = start()) {
      return Error::Wrap("saved, but the WSJT-X listener could not start", err);
    }
  }
  return {};
}

bool Service::AllowsLAN() const { return cfg_->GetWSJTServerAllowLAN(); }

Error Service::SaveAllowLAN(bool allow) {
  cfg_->SetWSJTServerAllowLAN(allow);
  return cfg_->Save();
}

void Service::BroadcastGrid(const std::string& grid) {
  if (!cfg_->GetWSJTServerEnabled() || !cfg_->GetWSJTServerAutoGrid()) return;
  socket_.BroadcastGrid(grid);
}

void Service::onQSOLogged(const proto::QSO& q) {
  if (!cfg_->GetWSJTServerLogContacts()) return;
  Sink sink;
  {
    std::lock_guard lock(sink_mu_);
    sink = qso_fn_;
  }
  if (!sink) return;
  QSOLoggedMessage message;
  message.LogEntry = q;
  sink(EncodeQSOLogged(message));
}

Result<std::string> EncodeQSOLogged(const QSOLoggedMessage& message) {
  if (!message.LogEntry.LoggedAt.InRange()) {
    return Error::New("json: logged_at: year outside of range [0,9999]");
  }
  return json::Encode(message);
}

}  // namespace quillport::wsjtserver
