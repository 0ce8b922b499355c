#pragma once

#include <filesystem>
#include <string>

#include "internal/base/error.h"
#include "internal/service/server/cert/cert.h"

namespace quillport::cert {

std::filesystem::path certPath(const std::filesystem::path& folder);
std::filesystem::path keyPath(const std::filesystem::path& folder);
// The pair that was in place when a refresh began, kept until the new pair is whole.
std::filesystem::path previousCertPath(const std::filesystem::path& folder);
std::filesystem::path previousKeyPath(const std::filesystem::path& folder);

// Reads both cache files and pairs them; a missing file, a file without PEM data or a key
// that does not match the leaf is an error, unless a refresh's previous pair loads instead.
Result<KeyPair> loadCached(const std::filesystem::path& folder);

// Asks the endpoint for a new pair, validates it, caches it and returns it. The cache is
// replaced only after every check has passed and both new files are fully written.
Result<KeyPair> fetch(const Options& options);

}  // namespace quillport::cert
