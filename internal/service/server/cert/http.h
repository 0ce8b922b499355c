#pragma once

#include <chrono>
#include <string>

#include "internal/base/error.h"

namespace quillport::cert {

struct HttpResponse {
  long status = 0;
  std::string body;
};

// One HTTPS GET with `timeout` for the whole exchange, redirects followed and the server
// verified against the system's roots plus `extra_ca_pem`. A transport failure comes back
// as the client's own text.
Result<HttpResponse> httpGet(const std::string& url, std::chrono::milliseconds timeout,
                             const std::string& extra_ca_pem);

}  // namespace quillport::cert
