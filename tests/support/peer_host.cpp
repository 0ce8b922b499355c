#include "tests/support/peer_host.h"

#include <unistd.h>

#include <fmt/format.h>

namespace quillport::testing {

std::unique_ptr<PeerHost> PeerHost::Create(std::string& why) {
  auto ns = NetNamespace::Create(why);
  if (!ns) return nullptr;
  // Names and a /30 of 10.231.0.0/16 of this process's own, so parallel tests do not meet.
  const unsigned pid = static_cast<unsigned>(::getpid());
  std::unique_ptr<PeerHost> host(new PeerHost());
  host->ns_ = std::move(ns);
  host->link_ = fmt::format("qp{}h", pid);
  const std::string peer_link = fmt::format("qp{}p", pid);
  const unsigned net = (pid % 16384) * 4;
  host->host_address_ = fmt::format("10.231.{}.{}", net / 256, net % 256 + 1);
  host->peer_address_ = fmt::format("10.231.{}.{}", net / 256, net % 256 + 2);
  const std::string& name = host->ns_->Name();
  const bool made =
      HostIp(fmt::format("link add {} type veth peer name {}", host->link_, peer_link)) &&
      HostIp(fmt::format("link set {} netns {}", peer_link, name)) &&
      HostIp(fmt::format("addr add {}/30 dev {}", host->host_address_, host->link_)) &&
      HostIp(fmt::format("link set {} up", host->link_)) &&
      host->ns_->Ip(fmt::format("addr add {}/30 dev {}", host->peer_address_, peer_link)) &&
      host->ns_->Ip(fmt::format("link set {} up", peer_link));
  if (!made) {
    why = "cannot join a network namespace to this host (veth)";
    return nullptr;  // the destructor removes what was made
  }
  return host;
}

PeerHost::~PeerHost() { HostIp("link del " + link_); }

}  // namespace quillport::testing
