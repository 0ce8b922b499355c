#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/error.h"

namespace quillport::cert {

// A validated certificate chain (leaf first) and the private key that matches the leaf, as
// PEM text ready for ssl::context::use_certificate_chain and use_private_key(..., pem).
struct KeyPair {
  std::string CertificatePEM;
  std::string PrivateKeyPEM;
  // Where Ensure found it.
  enum class Source { Cache, Service, CacheAfterFailedFetch } From = Source::Cache;
};

// The leaf's expiry; nothing when the pair holds no leaf that parses.
std::optional<std::chrono::sys_seconds> LeafNotAfter(const KeyPair& pair);

struct Options {
  std::string service_url;                   // the web service's base address (scheme and host)
  std::filesystem::path folder;              // where cert.pem and key.pem are cached
  std::chrono::milliseconds timeout{15000};  // for the whole exchange with the endpoint
  std::string extra_ca_pem;                  // trusted beside the system's roots; tests only
  std::function<void()> between_renames{};   // runs between the cache's two renames; tests only
};

// Returns the cached pair while it has 30 days or more left, else fetches a fresh one from
// service_url and caches it, falling back to whatever the cache holds when the fetch fails.
// Blocks for as long as the fetch takes. The cache lives in config::Dir().
Result<KeyPair> Ensure(const std::string& service_url);
Result<KeyPair> Ensure(const Options& options);

}  // namespace quillport::cert
