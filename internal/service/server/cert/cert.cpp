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
  if (!in) return Error::New(fmt::format("open {}: {}", file::ToUTF8(path), std::strerror(errno)));
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad())
    return Error::New(fmt::format("read {}: {}", file::ToUTF8(path), std::strerror(errno)));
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

Result<KeyPair> loadPair(const fs::path& cert_path, const fs::path& key_path) {
  auto certificate = readFile(cert_path);
  if (!certificate.ok()) return certificate.error();
  auto key = readFile(key_path);
  if (!key.ok()) return key.error();
  // A key left readable by others, by hand or by an older copy, is closed up before it is used.
  if (auto restricted = file::RestrictToOwner(key_path); !restricted.ok()) {
    log::Printf("Could not make the key private: {}", restricted.error().Message());
  } else if (restricted.value()) {
    log::Printf("Made {} readable by its owner only", file::ToUTF8(key_path));
  }
  return loadKeyPair(certificate.value(), key.value());
}

// Copies the pair in place, as it is on disk, under the previous-pair names. Nothing is copied
// when the pair in place is missing or mismatched: the previous pair already kept is better.
Error keepAsPrevious(const fs::path& folder) {
  auto certificate = readFile(certPath(folder));
  auto key = readFile(keyPath(folder));
  if (!certificate.ok() || !key.ok() || !loadKeyPair(certificate.value(), key.value()).ok()) {
    return {};
  }
  if (Error err = file::Replace(previousCertPath(folder), certificate.value(), kCertMode)) {
    return err;
  }
  return file::Replace(previousKeyPath(folder), key.value(), kKeyMode);
}

// Keeps a matching pair on disk at every instant: the new files are written in full first,
// the pair in place is copied under the previous-pair names before the renames, and that copy
// goes only once the new pair is whole. A crash between the two renames leaves a mismatched
// cert.pem and key.pem, and loadCached then takes the previous pair.
Error writeCache(const Options& options, const std::string& certificate, const std::string& key) {
  const fs::path folder = options.folder;
  if (Error err = file::CreateFolders(folder, kFolderMode)) return err;
  auto cert_temp = file::WriteTemp(folder, certificate, kCertMode);
  if (!cert_temp.ok()) return cert_temp.error();
  auto key_temp = file::WriteTemp(folder, key, kKeyMode);
  if (!key_temp.ok()) {
    removeQuietly(cert_temp.value());
    return key_temp.error();
  }
  auto discardTemps = [&] {
    removeQuietly(cert_temp.value());
    removeQuietly(key_temp.value());
  };
  if (Error err = keepAsPrevious(folder)) {
    discardTemps();
    return err;
  }
  if (Error err = file::Rename(cert_temp.value(), certPath(folder))) {
    discardTemps();
    return err;
  }
  if (options.between_renames) options.between_renames();
  if (Error err = file::Rename(key_temp.value(), keyPath(folder))) {
    removeQuietly(key_temp.value());
    return err;
  }
  removeQuietly(previousCertPath(folder));
  removeQuietly(previousKeyPath(folder));
  return {};
}

}  // namespace

fs::path certPath(const fs::path& folder) { return folder / "cert.pem"; }
fs::path keyPath(const fs::path& folder) { return folder / "key.pem"; }
fs::path previousCertPath(const fs::path& folder) { return folder / "cert.previous.pem"; }
fs::path previousKeyPath(const fs::path& folder) { return folder / "key.previous.pem"; }

Result<KeyPair> loadCached(const fs::path& folder) {
  auto pair = loadPair(certPath(folder), keyPath(folder));
  if (pair.ok()) return pair;
  // A refresh cut short between its two renames left the previous pair whole.
  if (auto previous = loadPair(previousCertPath(folder), previousKeyPath(folder)); previous.ok()) {
    return previous;
  }
  return pair;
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
  if (Error err = writeCache(options, body.Certificate, body.PrivateKey)) return err;
  return pair;
}

Result<KeyPair> Ensure(const std::string& service_url) {
  try {
    Options options;
    options.service_url = service_url;
    options.folder = file::FromUTF8(config::Dir());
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
      fetched.value().From = KeyPair::Source::Service;
      return fetched;
    }
    log::Printf("Failed to fetch fresh cert: {}", fetched.error().Message());
    if (auto cached = loadCached(folder); cached.ok()) {
      log::Print("Falling back to cached (expiring) certificate");
      cached.value().From = KeyPair::Source::CacheAfterFailedFetch;
      return cached;
    }
    return Error::Wrap("no cert available", fetched.error());
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

}  // namespace quillport::cert
