#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"

namespace quillport::cert::testing {

struct Reply {
  int status = 200;
  std::string body;
  std::string location;  // a Location header when not empty
  bool stall = false;    // send the head and half the body, then hold the connection open
};

Reply Answer(int status, std::string body);
Reply Redirect(std::string location);
Reply Stall(std::string body);

// An HTTPS server on 127.0.0.1 (port chosen by the system) that answers each path with a
// fixed reply, one connection per request; unknown paths get 404.
class Endpoint {
 public:
  Endpoint(const std::string& cert_chain_pem, const std::string& key_pem);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  void Set(const std::string& path, Reply reply);
  // "https://127.0.0.1:PORT"
  std::string URL() const;
  // Requests read so far, on any path.
  int Requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// An https address on 127.0.0.1 where nothing listens.
std::string UnusedURL();

// Loads a chain and key into a TLS server context the way the local server does.
Error UseInServerContext(const std::string& cert_chain_pem, const std::string& key_pem);

}  // namespace quillport::cert::testing
