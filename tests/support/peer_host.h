#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tests/support/net_namespace.h"

namespace quillport::testing {

// A second computer on the LAN, for tests: a network namespace of this test's own, joined to
// this host by a veth pair. Connections opened inside it reach this host's services from a
// non-loopback address. Removed with everything in it when destroyed.
class PeerHost {
 public:
  // Nullptr where namespaces cannot be made (no root, no `ip`), with the reason in `why`.
  static std::unique_ptr<PeerHost> Create(std::string& why);
  ~PeerHost();
  PeerHost(const PeerHost&) = delete;
  PeerHost& operator=(const PeerHost&) = delete;

  // This host's address as seen from the peer: the one to connect to.
  const std::string& HostAddress() const { return host_address_; }
  // The peer's own address, as this host's services see it.
  const std::string& PeerAddress() const { return peer_address_; }

  // Runs `work` on a thread inside the namespace and waits for it: the sockets it opens
  // belong to the peer, and may be used from any thread afterwards.
  void Run(const std::function<void()>& work) const { ns_->Run(work); }

 private:
  PeerHost() = default;

  std::unique_ptr<NetNamespace> ns_;
  std::string link_;
  std::string host_address_;
  std::string peer_address_;
};

}  // namespace quillport::testing
