#pragma once

#include <cstdint>
#include <memory>

namespace quillport::net::testing {

// A port on 127.0.0.1 with nothing listening at the moment of the call.
std::uint16_t FreePort();

// Another program's listener on a TCP port, on every address and without address reuse, for
// as long as it lives: the program under test cannot listen there.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillport::net::testing
