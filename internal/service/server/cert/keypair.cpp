#include "internal/service/server/cert/keypair.h"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/service/server/cert/openssl_ptr.h"

namespace quillport::cert {
namespace {

struct PemBlock {
  std::string name;
  std::string der;
};

// Takes the oldest queued OpenSSL error as text and clears the queue.
std::string takeOpenSSLError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : fmt::format("error {:#x}", code);
}

// The PEM blocks of `text` in order, up to the first that is malformed (as a PEM reader that
// stops at the first thing it cannot decode).
std::vector<PemBlock> pemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  if (text.empty() || text.size() > INT_MAX) return blocks;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    blocks.push_back(
        {name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return blocks;
}

X509Ptr parseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

bool isPrivateKeyBlock(std::string_view name) {
  constexpr std::string_view kSuffix = " PRIVATE KEY";
  return name == "PRIVATE KEY" ||
         (name.size() > kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix);
}

std::string drain(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::optional<std::chrono::sys_seconds> toSysSeconds(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                            day{static_cast<unsigned>(tm.tm_mday)}};
  if (!date.ok()) return std::nullopt;
  return sys_days{date} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

}  // namespace

Result<KeyPair> loadKeyPair(const std::string& certificate_pem, const std::string& key_pem) {
  std::vector<X509Ptr> chain;
  for (const PemBlock& block : pemBlocks(certificate_pem)) {
    if (block.name != "CERTIFICATE") continue;
    X509Ptr certificate = parseCertificate(block.der);
    if (!certificate) {
      return Error::New(
          fmt::format("certificate {} does not parse: {}", chain.size() + 1, takeOpenSSLError()));
    }
    chain.push_back(std::move(certificate));
  }
  if (chain.empty()) return Error::New("no CERTIFICATE PEM data in certificate input");

  PkeyPtr key;
  for (const PemBlock& block : pemBlocks(key_pem)) {
    if (!isPrivateKeyBlock(block.name)) continue;
    // PKCS #8, or the traditional PKCS #1 (RSA) and SEC 1 (EC) forms.
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(block.der.size())));
    if (!key) return Error::New("private key does not parse: " + takeOpenSSLError());
    break;
  }
  if (!key) return Error::New("no private key PEM data in key input");

  const EVP_PKEY* leaf_key = X509_get0_pubkey(chain.front().get());
  ERR_clear_error();
  if (leaf_key == nullptr || EVP_PKEY_eq(leaf_key, key.get()) != 1) {
    ERR_clear_error();
    return Error::New("private key does not match the certificate's public key");
  }

  BioPtr certificates(BIO_new(BIO_s_mem()));
  BioPtr private_key(BIO_new(BIO_s_mem()));
  bool written = certificates && private_key;
  for (const X509Ptr& certificate : chain) {
    written = written && PEM_write_bio_X509(certificates.get(), certificate.get()) == 1;
  }
  written = written && PEM_write_bio_PrivateKey(private_key.get(), key.get(), nullptr, nullptr, 0,
                                                nullptr, nullptr) == 1;
  if (!written) return Error::New("encoding the key pair: " + takeOpenSSLError());
  return KeyPair{drain(certificates.get()), drain(private_key.get())};
}

std::optional<std::chrono::sys_seconds> LeafNotAfter(const KeyPair& pair) {
  for (const PemBlock& block : pemBlocks(pair.CertificatePEM)) {
    if (block.name != "CERTIFICATE") continue;
    X509Ptr leaf = parseCertificate(block.der);
    ERR_clear_error();
    if (!leaf) return std::nullopt;
    return toSysSeconds(X509_get0_notAfter(leaf.get()));
  }
  return std::nullopt;
}

bool checkExpiry(const KeyPair& pair, std::chrono::system_clock::time_point now) {
  const auto not_after = LeafNotAfter(pair);
  return not_after && *not_after - now >= std::chrono::hours(720);
}

}  // namespace quillport::cert
