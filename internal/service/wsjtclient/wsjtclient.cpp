#include "internal/service/wsjtclient/wsjtclient.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/service/wsjtclient/rfc3339.h"

namespace quillport::wsjtclient {
namespace {
constexpr char kName[] = "WSJT-X feed";
}  // namespace

const Error ErrInvalidPort = Error::New("WSJT UDP Client Port must be between 1 and 65535");

Service::Service(std::shared_ptr<config::Config> cfg) : cfg_(std::move(cfg)) {}

void Service::SetReplySink(Sink fn) {
  std::lock_guard lock(sink_mu_);
  reply_fn_ = std::move(fn);
}

void Service::Start() { start(); }

Error Service::start() {
  if (!enabled()) {
    report(status::Off(kName));
    return {};
  }
  const std::string host = cfg_->GetWSJTClientHost();
  const std::int64_t port = cfg_->GetWSJTClientPort();
  Error err = socket_.Start(host, port, [this](const proto::Reply& r) { onReply(r); });
  report(err ? status::Failed(kName, err.Message(), "WSJT-X feed failed")
             : status::Line{fmt::format("{}: sending to {}:{}", kName, host, port), ""});
  return err;
}

void Service::Stop() {
  socket_.Stop();
  report(status::Off(kName));
}

void Service::report(status::Line line) {
  if (board_) board_->Set(status::Topic::WSJTFeed, std::move(line));
}

Settings Service::GetSettings() const {
  return Settings{cfg_->GetWSJTClientEnabled(), cfg_->GetWSJTClientHost(),
                  cfg_->GetWSJTClientPort()};
}

Error Service::SaveSettings(const Settings& s) {
  if (s.Port <= 0 || s.Port > 65535) return ErrInvalidPort;
  const bool restart = s.Enabled != cfg_->GetWSJTClientEnabled() ||
                       s.Port != cfg_->GetWSJTClientPort() || s.Host != cfg_->GetWSJTClientHost();
  cfg_->SetWSJTClientEnabled(s.Enabled);
  cfg_->SetWSJTClientHost(s.Host);
  cfg_->SetWSJTClientPort(s.Port);
  if (Error err = cfg_->Save()) return err;
  if (restart) {
    socket_.Stop();
    if (Error err = start()) return Error::Wrap("saved, but the WSJT-X feed could not start", err);
  }
  return {};
}

void Service::SendDecode(const proto::Decode& d) {
  if (!enabled()) return;
  const std::string_view code = proto::ModeChar(d.Mode);
  socket_.SendDecode(d, code.empty() ? std::string_view(d.Mode) : code);
}

void Service::SendStatus(const proto::Status& s) {
  if (!enabled()) return;
  socket_.SendStatus(s);
}

void Service::SendHeartbeat() {
  if (!enabled()) return;
  socket_.SendHeartbeat();
}

void Service::SendLoggedContact(const LogEntry& entry, std::string_view adif) {
  if (!enabled()) return;
  proto::Millis logged_at;
  if (auto parsed = ParseRFC3339(entry.LoggedAt); parsed.ok()) {
    logged_at = parsed.value();
  } else {
    log::Printf("WSJT-X client: bad logged_at {}: {}", Quote(entry.LoggedAt),
                parsed.error().Message());
    logged_at = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  }
  proto::QSO q;
  q.LoggedAt = proto::Timestamp(logged_at);
  q.Callsign = entry.Callsign;
  q.Grid = entry.Grid;
  q.Frequency = entry.Frequency;
  q.Mode = entry.Mode;
  q.RSTSent = entry.RSTSent;
  q.RSTReceived = entry.RSTReceived;
  q.Notes = entry.Notes;
  q.Operator = entry.Operator;
  q.MyCallsign = entry.MyCallsign;
  q.MyGrid = entry.MyGrid;
  q.ExchangeSent = entry.ExchangeSent;
  q.ExchangeReceived = entry.ExchangeReceived;
  socket_.SendQSOLogged(q);
  if (!adif.empty()) socket_.SendLoggedADIF(adif);
}

void Service::onReply(const proto::Reply& r) {
  Sink sink;
  {
    std::lock_guard lock(sink_mu_);
    sink = reply_fn_;
  }
  if (!sink) return;
  ReplyMessage message;
  message.Reply = r;
  sink(json::Encode(message));
}

}  // namespace quillport::wsjtclient
