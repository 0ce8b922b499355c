#pragma once

// Certificates made at run time for tests and benchmarks: a certificate authority and the
// leaves it signs, and self-signed certificates for a server on loopback.

#include <chrono>
#include <memory>
#include <string>

namespace quillport::cert::testing {

enum class KeyType { kEC, kRSA };

enum class KeyFormat {
  kPKCS8,
  kTraditional,     // PKCS #1 for RSA, SEC 1 for EC
  kEncryptedPKCS8,  // password "secret"
};

struct Leaf {
  std::string cert_pem;  // the leaf alone
  std::string key_pem;
};

// A certificate for "localhost", 127.0.0.1 and ::1, signed by its own key (EC), valid for 90
// days from now.
Leaf SelfSigned();

// A certificate authority made at run time.
class Authority {
 public:
  Authority();
  ~Authority();
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;

  const std::string& CertPEM() const;
  Leaf Issue(std::chrono::sys_seconds not_after, KeyType key_type = KeyType::kEC,
             KeyFormat key_format = KeyFormat::kPKCS8) const;
  // A leaf for 127.0.0.1, so an HTTPS server on loopback can use it.
  Leaf IssueLoopback(std::chrono::sys_seconds not_after) const;

 private:
  Leaf issue(std::chrono::sys_seconds not_after, KeyType key_type, KeyFormat key_format,
             bool loopback) const;

  struct State;
  std::unique_ptr<State> state_;
};

// Whole seconds from now, for a certificate's end of validity.
std::chrono::sys_seconds FromNow(std::chrono::seconds offset);

}  // namespace quillport::cert::testing
