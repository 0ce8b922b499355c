#include "tests/support/net_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace quillport::testing {
bool HostIp(const std::string& args) {
  return std::system(("ip " + args + " 2>/dev/null").c_str()) == 0;
}

std::unique_ptr<NetNamespace> NetNamespace::Create(std::string& why) {
  if (::geteuid() != 0) {
    why = "network namespaces need root";
    return nullptr;
  }
  // A name of this process's own, so parallel tests do not meet.
  static std::atomic<unsigned> made{0};
  std::unique_ptr<NetNamespace> ns(new NetNamespace());
  ns->name_ = fmt::format("qp{}n{}", static_cast<unsigned>(::getpid()), made++);
  if (!HostIp("netns add " + ns->name_)) {
    why = "cannot create a network namespace here (ip netns)";
    ns->name_.clear();
    return nullptr;
  }
  if (!ns->Ip("link set lo up")) {
    why = "cannot bring up the loopback interface of a network namespace";
    return nullptr;  // the destructor removes the namespace
  }
  return ns;
}

NetNamespace::~NetNamespace() {
  if (!name_.empty()) HostIp("netns del " + name_);
}

bool NetNamespace::Ip(const std::string& args) const {
  return HostIp(fmt::format("-n {} {}", name_, args));
}

bool NetNamespace::Sysctl(const std::string& assignment) const {
  return HostIp(fmt::format("netns exec {} sysctl -q -w {}", name_, assignment));
}

void NetNamespace::Run(const std::function<void()>& work) const {
  std::exception_ptr failure;
  std::thread thread([&] {
    try {
      const int ns = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
        throw std::runtime_error("cannot enter network namespace " + name_);
      }
      ::close(ns);
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

const std::vector<RouteSetup>& MulticastRouteSetups() {
  static const std::vector<RouteSetup> setups = {
      {"NoRoute", {}},
      {"MulticastRouteOnLoopback", {"route add 224.0.0.0/4 dev lo"}},
      {"DefaultRouteOnALan",
       {"link add lan0 type veth peer name lan1", "addr add 192.0.2.1/24 dev lan0",
        "link set lan0 up", "route add default dev lan0"}},
  };
  return setups;
}

std::string CaseName(const RouteSetup& setup, const std::string& address) {
  std::string name = std::string(setup.name) + "_" + address;
  for (char& c : name) c = c == '.' ? '_' : c;
  return name;
}

std::vector<std::string> NetNamespace::Command(const std::vector<std::string>& argv) const {
  std::vector<std::string> command = {"ip", "netns", "exec", name_};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

}  // namespace quillport::testing
