#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace quillport::testing {

// A network namespace of this test's own, its loopback interface up and nothing else: a port
// space and routes that no other program shares. Removed with everything in it when destroyed.
class NetNamespace {
 public:
  // Nullptr where namespaces cannot be made (no root, no `ip`), with the reason in `why`.
  static std::unique_ptr<NetNamespace> Create(std::string& why);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& Name() const { return name_; }
  // Runs `ip ARGS` inside the namespace ("route add 224.0.0.0/4 dev lo"); false when it fails.
  bool Ip(const std::string& args) const;
  // Sets a kernel setting of the namespace ("net.ipv4.igmp_max_memberships=0"); false when it
  // fails.
  bool Sysctl(const std::string& assignment) const;
  // Runs `work` on a thread inside the namespace and waits for it: the sockets it opens
  // belong to the namespace, and may be used from any thread afterwards.
  void Run(const std::function<void()>& work) const;
  // `argv` as a command line that runs it inside the namespace.
  std::vector<std::string> Command(const std::vector<std::string>& argv) const;

 private:
  NetNamespace() = default;

  std::string name_;
};

// How the routes of a computer may stand towards multicast on its loopback interface: the `ip`
// commands that set a fresh namespace up that way.
struct RouteSetup {
  const char* name;
  std::vector<std::string> ip_commands;
};
// No route at all (a sender that names no interface is refused), a route for the multicast
// range on lo, and a default route on a LAN interface as on an ordinary desktop (a sender that
// names no interface sends there). The LAN is one end of a veth pair whose other end stays
// down: what is sent there is dropped, and nothing leaves the namespace.
const std::vector<RouteSetup>& MulticastRouteSetups();
// Names a setup in a test's parameters.
inline void PrintTo(const RouteSetup& setup, std::ostream* os) { *os << setup.name; }
// A test case's name for a setup and an address: "NoRoute_239_255_0_1".
std::string CaseName(const RouteSetup& setup, const std::string& address);

// Runs `ip ARGS` in this process's own namespace; false when it fails.
bool HostIp(const std::string& args);

}  // namespace quillport::testing
