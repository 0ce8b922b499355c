#include "internal/service/server/status_lines.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/net/errors.h"

namespace quillport::server {
namespace {

constexpr char kServer[] = "Local server";
constexpr char kNoCertificate[] = "No certificate";

std::string validity(const cert::KeyPair& pair) {
  const auto not_after = cert::LeafNotAfter(pair);
  if (!not_after) return "";
  return fmt::format(", valid until {:%Y-%m-%d}",
                     std::chrono::floor<std::chrono::days>(*not_after));
}

}  // namespace

status::Line ServerListening(std::int64_t port) { return status::Listening(kServer, port); }

status::Line ServerStopped() { return {"Local server: stopped", "Stopped"}; }

status::Line ServerCannotListen(std::int64_t port, const Error& err) {
  return {fmt::format("{}: not running: {}", kServer, err.Message()),
          fmt::format("Port {} {}", port, err.Is(net::ErrAddressInUse) ? "in use" : "unavailable")};
}

status::Line ServerWithoutCertificate() {
  return {fmt::format("{}: not running: no certificate", kServer), kNoCertificate};
}

status::Line CertificateInUse(const cert::KeyPair& pair) {
  switch (pair.From) {
    case cert::KeyPair::Source::Service:
      return {"Certificate: fetched" + validity(pair), ""};
    case cert::KeyPair::Source::CacheAfterFailedFetch:
      return {"Certificate: cached" + validity(pair) + " (renewal failed)", ""};
    case cert::KeyPair::Source::Cache:
      break;
  }
  return {"Certificate: cached" + validity(pair), ""};
}

status::Line CertificateUnusable(const Error& err) {
  return {"Certificate: not usable, secure connections refused: " + err.Message(),
          "Certificate not usable"};
}

status::Line CertificateMissing(const Error& err, std::chrono::milliseconds next_try) {
  std::string text = "Certificate: missing: " + err.Message();
  if (next_try.count() > 0) {
    text += fmt::format("; next try in {} s",
                        std::chrono::duration_cast<std::chrono::seconds>(next_try).count());
  }
  return {std::move(text), kNoCertificate};
}

}  // namespace quillport::server
