#include "internal/service/server/cert/cert.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>
#include <tuple>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/service/server/cert/cache.h"
#include "internal/service/server/cert/http.h"
#include "internal/service/server/cert/keypair.h"

namespace quillport::cert {
namespace {

namespace fs = std::filesystem;

constexpr auto kFolderMode = fs::perms(0755);
constexpr auto kCertMode = fs::perms(0644);
constexpr auto kKeyMode = fs::perms(0600);

struct certResponse {
  std::string Domain;
  std::string Certificate;
  std::string PrivateKey;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field{"domain", &certResponse::Domain},
                           json::Field{"certificate", &certResponse::Certificate},
                           json::Field{"private_key", &certResponse::PrivateKey});
  }
};

Result<std::string> readFile(const fs::path& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return Error::New(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
  return data;
}

std::string endpointURL(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/local_certificate";
}

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Writes both files beside their final names first and renames them into place only when
// both are complete, so a failed write never leaves a new certificate beside the old key.
Error writeCache(const fs::path& folder, const std::string& certificate, const std::string& key) {
  if (Error err = file::CreateFolders(folder, kFolderMode)) return err;
  auto cert_temp = file::WriteTemp(folder, certificate, kCertMode);
  if (!cert_temp.ok()) return cert_temp.error();
  auto key_temp = file::WriteTemp(folder, key, kKeyMode);
  if (!key_temp.ok()) {
    removeQuietly(cert_temp.value());
    return key_temp.error();
  }
  if (Error err = file::Rename(cert_temp.value(), certPath(folder))) {
    removeQuietly(cert_temp.value());
    removeQuietly(key_temp.value());
    return err;
  }
  if (Error err = file::Rename(key_temp.value(), keyPath(folder))) {
    removeQuietly(key_temp.value());
    return err;
  }
  return {};
}

}  // namespace

fs::path certPath(const fs::path& folder) { return folder / "cert.pem"; }
fs::path keyPath(const fs::path& folder) { return folder / "key.pem"; }

Result<KeyPair> loadCached(const fs::path& folder) {
  auto certificate = readFile(certPath(folder));
  if (!certificate.ok()) return certificate.error();
  auto key = readFile(keyPath(folder));
  if (!key.ok()) return key.error();
  return loadKeyPair(certificate.value(), key.value());
}

Result<KeyPair> fetch(const Options& options) {
  auto response = httpGet(endpointURL(options.service_url), options.timeout, options.extra_ca_pem);
  if (!response.ok()) return response.error();
  if (response.value().status != 200) {
    return Error::New(fmt::format("cert endpoint returned {}", response.value().status));
  }
  certResponse body;
  if (Error err = json::Decode(response.value().body, body)) {
    return Error::Wrap("invalid cert response", err);
  }
  if (body.Certificate.empty() || body.PrivateKey.empty()) {
    return Error::New("cert response missing data");
  }
  auto pair = loadKeyPair(body.Certificate, body.PrivateKey);
  if (!pair.ok()) return Error::Wrap("cert/key pair invalid", pair.error());
  if (Error err = writeCache(options.folder, body.Certificate, body.PrivateKey)) return err;
  return pair;
}

Result<KeyPair> Ensure(const std::string& service_url) {
  try {
    Options options;
    options.service_url = service_url;
    options.folder = config::Dir();
    return Ensure(options);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

Result<KeyPair> Ensure(const Options& options) {
  try {
    const fs::path folder = options.folder;
    if (auto cached = loadCached(folder); cached.ok()) {
      if (checkExpiry(cached.value())) {
        log::Print("Using cached TLS certificate");
        return cached;
      }
      log::Print("Cached TLS certificate is expiring soon, fetching fresh one");
    }
    auto fetched = fetch(options);
    if (fetched.ok()) {
      log::Print("Fetched fresh TLS certificate");
      return fetched;
    }
    log::Printf("Failed to fetch fresh cert: {}", fetched.error().Message());
    if (auto cached = loadCached(folder); cached.ok()) {
      log::Print("Falling back to cached (expiring) certificate");
      return cached;
    }
    return Error::Wrap("no cert available", fetched.error());
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

}  // namespace quillport::cert
