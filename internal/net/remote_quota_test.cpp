#include "internal/net/remote_quota.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillport::net {
namespace {

using boost::asio::ip::make_address;

TEST(RemoteQuota, CapsEachAddressAndAllTogetherButNeverLoopback) {
  RemoteQuota quota(2, 3);
  std::vector<RemoteQuota::Ticket> held(6);
  std::string why;
  // The same computer over IPv4 and as a mapped IPv6 peer.
  EXPECT_TRUE(quota.Admit(make_address("192.168.1.7"), held[0], why));
  EXPECT_TRUE(quota.Admit(make_address("::ffff:192.168.1.7"), held[1], why));
  EXPECT_FALSE(quota.Admit(make_address("192.168.1.7"), held[2], why));
  EXPECT_EQ(why, "2 connections from 192.168.1.7 are open");
  EXPECT_TRUE(quota.Admit(make_address("fe80::1"), held[2], why));
  EXPECT_FALSE(quota.Admit(make_address("192.168.1.8"), held[3], why));
  EXPECT_EQ(why, "3 connections from other computers are open");
  EXPECT_EQ(quota.From(make_address("192.168.1.8")), 0u);
  // Loopback is never refused, nor counted.
  for (const char* local : {"127.0.0.1", "127.3.2.1", "::1", "::ffff:127.0.0.1"}) {
    RemoteQuota::Ticket ticket;
    EXPECT_TRUE(quota.Admit(make_address(local), ticket, why)) << local;
  }
  EXPECT_EQ(quota.Total(), 3u);

  // A place comes back when its connection's ticket goes, moved or not.
  RemoteQuota::Ticket moved = std::move(held[0]);
  held[0] = RemoteQuota::Ticket();
  EXPECT_EQ(quota.From(make_address("192.168.1.7")), 2u);
  moved = RemoteQuota::Ticket();
  EXPECT_EQ(quota.From(make_address("192.168.1.7")), 1u);
  EXPECT_TRUE(quota.Admit(make_address("192.168.1.8"), held[3], why));
  held.clear();
  EXPECT_EQ(quota.Total(), 0u);
}

}  // namespace
}  // namespace quillport::net
