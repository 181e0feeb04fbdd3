#include "vodu/vnet/pellitonaddr/pellitonaddr.h"

#include <gtest/gtest.h>

namespace vodu::vnet::pellitonaddr {
namespace {

// The stack's own addresses lie in the link subnets and the services and host NAT addresses do
// too (the guest reaches them on-link); loopback does not.
TEST(PellitonAddrTest, PlanIsConsistent) {
  EXPECT_EQ(GatewayIP4().String(), "198.19.248.1");
  EXPECT_EQ(GuestIP6().String(), "fd07:b51a:cc66:f0::2");
  EXPECT_EQ(HostNatIP6().Len(), 16);
  EXPECT_EQ(LoopbackPellitonIP4().Len(), 4);
  EXPECT_EQ(LoopbackPellitonIP6().Len(), 16);
  for (const auto* a :
       {&GatewayIP4(), &GuestIP4(), &ServicesIP4(), &Services2IP4(), &HostNatIP4()}) {
    SCOPED_TRACE(a->String());
    EXPECT_TRUE(LinkSubnet4().Contains(*a));
  }
  for (const auto* a : {&GatewayIP6(), &GuestIP6(), &HostNatIP6()}) {
    SCOPED_TRACE(a->String());
    EXPECT_TRUE(LinkSubnet6().Contains(*a));
  }
  EXPECT_FALSE(LinkSubnet4().Contains(LoopbackPellitonIP4()));
  EXPECT_EQ(LinkSubnet4().Prefix(), 24);
  EXPECT_EQ(LinkSubnet6().Prefix(), 64);
  EXPECT_EQ(GatewayMAC().String(), "da:9b:d0:54:e1:01");
  EXPECT_EQ(GuestMAC().String(), "da:9b:d0:54:e0:01");
}

}  // namespace
}  // namespace vodu::vnet::pellitonaddr
