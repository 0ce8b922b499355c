#pragma once

#include <chrono>
#include <string>

#include "internal/base/error.h"
#include "internal/service/server/cert/cert.h"

namespace quillport::cert {

// Pairs a PEM certificate chain with a PEM private key (PKCS #1, PKCS #8 or SEC 1). Every
// CERTIFICATE block must parse and the key must match the first one, the leaf. The result
// is re-encoded: only the certificates, in input order, and the key as PKCS #8.
Result<KeyPair> loadKeyPair(const std::string& certificate_pem, const std::string& key_pem);

// True when the pair's leaf stays valid for 30 days or more after `now`. A pair without a
// certificate, or whose leaf does not parse, fails.
bool checkExpiry(const KeyPair& pair,
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quillport::cert
