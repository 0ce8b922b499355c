#include "tests/support/peer_host.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace quillport::testing {
namespace {

bool run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }

}  // namespace

std::unique_ptr<PeerHost> PeerHost::Create(std::string& why) {
  if (::geteuid() != 0) {
    why = "network namespaces need root";
    return nullptr;
  }
  // Names and a /30 of 10.231.0.0/16 of this process's own, so parallel tests do not meet.
  const unsigned pid = static_cast<unsigned>(::getpid());
  std::unique_ptr<PeerHost> host(new PeerHost());
  host->name_ = fmt::format("qp{}", pid);
  host->link_ = fmt::format("qp{}h", pid);
  const std::string peer_link = fmt::format("qp{}p", pid);
  const unsigned net = (pid % 16384) * 4;
  host->host_address_ = fmt::format("10.231.{}.{}", net / 256, net % 256 + 1);
  host->peer_address_ = fmt::format("10.231.{}.{}", net / 256, net % 256 + 2);
  const bool made =
      run("ip netns add " + host->name_) &&
      run(fmt::format("ip link add {} type veth peer name {}", host->link_, peer_link)) &&
      run(fmt::format("ip link set {} netns {}", peer_link, host->name_)) &&
      run(fmt::format("ip addr add {}/30 dev {}", host->host_address_, host->link_)) &&
      run(fmt::format("ip link set {} up", host->link_)) &&
      run(fmt::format("ip -n {} addr add {}/30 dev {}", host->name_, host->peer_address_,
                      peer_link)) &&
      run(fmt::format("ip -n {} link set {} up", host->name_, peer_link)) &&
      run(fmt::format("ip -n {} link set lo up", host->name_));
  if (!made) {
    why = "cannot create a network namespace here (ip netns, veth)";
    return nullptr;  // the destructor removes what was made
  }
  return host;
}

PeerHost::~PeerHost() {
  run("ip link del " + link_);
  run("ip netns del " + name_);
}

void PeerHost::Run(const std::function<void()>& work) const {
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

}  // namespace quillport::testing
