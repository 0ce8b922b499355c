#include "internal/service/server/cert/testing/pki.h"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "internal/service/server/cert/openssl_ptr.h"

namespace quillport::cert::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

PkeyPtr generate(KeyType type) {
  PkeyPtr key(type == KeyType::kRSA ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

template <typename Write>
std::string pem(Write write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio && write(bio.get()) == 1, "PEM encoding");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string keyPEM(EVP_PKEY* key, KeyFormat format) {
  switch (format) {
    case KeyFormat::kTraditional:
      return pem([&](BIO* b) {
        return PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr);
      });
    case KeyFormat::kEncryptedPKCS8:
      return pem([&](BIO* b) {
        return PEM_write_bio_PKCS8PrivateKey(b, key, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                             const_cast<char*>("secret"));
      });
    case KeyFormat::kPKCS8:
      break;
  }
  return pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(extension != nullptr && X509_add_ext(certificate, extension, -1) == 1, "extension");
  X509_EXTENSION_free(extension);
}

// An unsigned certificate for `common_name` and `key`, valid from a day before now (or before
// `not_after`, if that is earlier). Serial numbers are random, so that no two certificates of
// one issuer share one.
X509Ptr makeCertificate(const char* common_name, EVP_PKEY* key,
                        std::chrono::sys_seconds not_after) {
  X509Ptr certificate(X509_new());
  check(certificate != nullptr, "certificate");
  X509* x = certificate.get();
  X509_set_version(x, X509_VERSION_3);
  std::uint64_t serial = 0;
  check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "serial");
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial >> 1);
  const auto now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto not_before = std::min(now, not_after) - std::chrono::hours(24);
  check(ASN1_TIME_set(X509_getm_notBefore(x), not_before.time_since_epoch().count()) &&
            ASN1_TIME_set(X509_getm_notAfter(x), not_after.time_since_epoch().count()),
        "validity");
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  check(X509_set_pubkey(x, key) == 1, "public key");
  return certificate;
}

std::string certificatePEM(X509* x) {
  return pem([&](BIO* b) { return PEM_write_bio_X509(b, x); });
}

}  // namespace

Leaf SelfSigned() {
  PkeyPtr key = generate(KeyType::kEC);
  X509Ptr certificate = makeCertificate("localhost", key.get(), FromNow(std::chrono::days(90)));
  X509* x = certificate.get();
  X509_set_issuer_name(x, X509_get_subject_name(x));
  addExtension(x, x, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  check(X509_sign(x, key.get(), EVP_sha256()) > 0, "signing");
  return Leaf{certificatePEM(x), keyPEM(key.get(), KeyFormat::kPKCS8)};
}

struct Authority::State {
  PkeyPtr key;
  X509Ptr certificate;
  std::string cert_pem;
};

Authority::Authority() : state_(std::make_unique<State>()) {
  state_->key = generate(KeyType::kEC);
  state_->certificate =
      makeCertificate("Test CA", state_->key.get(), FromNow(std::chrono::days(3650)));
  X509* x = state_->certificate.get();
  X509_set_issuer_name(x, X509_get_subject_name(x));
  addExtension(x, x, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(x, x, NID_subject_key_identifier, "hash");
  check(X509_sign(x, state_->key.get(), EVP_sha256()) > 0, "signing");
  state_->cert_pem = certificatePEM(x);
}

Authority::~Authority() = default;

const std::string& Authority::CertPEM() const { return state_->cert_pem; }

Leaf Authority::Issue(std::chrono::sys_seconds not_after, KeyType key_type,
                      KeyFormat key_format) const {
  return issue(not_after, key_type, key_format, false);
}

Leaf Authority::IssueLoopback(std::chrono::sys_seconds not_after) const {
  return issue(not_after, KeyType::kEC, KeyFormat::kPKCS8, true);
}

Leaf Authority::issue(std::chrono::sys_seconds not_after, KeyType key_type, KeyFormat key_format,
                      bool loopback) const {
  PkeyPtr key = generate(key_type);
  X509Ptr certificate = makeCertificate("local.example", key.get(), not_after);
  X509* x = certificate.get();
  X509* issuer = state_->certificate.get();
  X509_set_issuer_name(x, X509_get_subject_name(issuer));
  addExtension(x, issuer, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(x, issuer, NID_ext_key_usage, "serverAuth");
  addExtension(x, issuer, NID_subject_key_identifier, "hash");
  addExtension(x, issuer, NID_authority_key_identifier, "keyid:always");
  addExtension(x, issuer, NID_subject_alt_name,
               loopback ? "DNS:local.example,IP:127.0.0.1" : "DNS:local.example");
  check(X509_sign(x, state_->key.get(), EVP_sha256()) > 0, "signing");
  return Leaf{certificatePEM(x), keyPEM(key.get(), key_format)};
}

std::chrono::sys_seconds FromNow(std::chrono::seconds offset) {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) +
         offset;
}

}  // namespace quillport::cert::testing
