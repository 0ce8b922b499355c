#pragma once

#include <chrono>
#include <cstdint>

#include "internal/base/error.h"
#include "internal/service/server/cert/cert.h"
#include "internal/status/status.h"

namespace quillport::server {

// The local server's and its certificate's lines on the status board.
status::Line ServerListening(std::int64_t port);
status::Line ServerStopped();
// The listen on `port` failed with `err`.
status::Line ServerCannotListen(std::int64_t port, const Error& err);
status::Line ServerWithoutCertificate();

status::Line CertificateInUse(const cert::KeyPair& pair);
// The pair could not be loaded into TLS: the plain side serves alone.
status::Line CertificateUnusable(const Error& err);
// No certificate: `err` says why; the next try comes after `next_try` (none when zero).
status::Line CertificateMissing(const Error& err, std::chrono::milliseconds next_try);

}  // namespace quillport::server
