#include "vodu/vzf/brnet.h"

#include <gtest/gtest.h>

namespace vodu::vzf {
namespace {

TEST(BridgeNetworkConfig, EncodesKeysInOrderAndOmitsEmpty) {
  BridgeNetworkConfig c;
  c.GuestFd = 7;
  c.ShouldReadGuest = true;
  c.UUID = "1f0c6e2a-9b3d-4c5e-8f70-112233445566";
  c.HostOverrideMAC = {0xda, 0x9b, 0xd0, 0x54, 0xe3, 0x01};
  c.GuestMAC = {0xda, 0x9b, 0xd0, 0x54, 0xe3, 0x82};
  c.MaxLinkMTU = 1500;
  auto j = EncodeBridgeNetworkConfig(c);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j,
            R"({"guestFd":7,"shouldReadGuest":true,"uuid":"1f0c6e2a-9b3d-4c5e-8f70-112233445566",)"
            R"("ip4Mask":"","hostOverrideMac":[218,155,208,84,227,1],)"
            R"("guestMac":[218,155,208,84,227,130],"allowMulticast":false,"maxLinkMtu":1500})");
  c.Ip4Address = "192.168.106.1";
  c.Ip4Mask = "255.255.255.0";
  c.Ip6Address = "fd00::1";
  c.NDPReplyPrefix = {0xfd, 0x00};
  j = EncodeBridgeNetworkConfig(c);
  ASSERT_TRUE(j.has_value());
  EXPECT_NE(j->find(R"("ip4Address":"192.168.106.1","ip4Mask":"255.255.255.0",)"
                    R"("ip6Address":"fd00::1","hostOverrideMac")"),
            std::string::npos)
      << *j;
  EXPECT_NE(j->find(R"("ndpReplyPrefix":[253,0],"allowMulticast")"), std::string::npos) << *j;
}

TEST(BridgeNetworkConfig, ElementAboveByteIsAnEncodingError) {
  BridgeNetworkConfig c;
  c.GuestMAC = {1, 2, 3, 4, 5, 256};
  EXPECT_FALSE(EncodeBridgeNetworkConfig(c).has_value());
  // Returned before any native call.
  auto br = SwextNewBrnet(c);
  ASSERT_FALSE(br.has_value());
  EXPECT_NE(br.error().message().find("guestMac"), std::string::npos);
  EXPECT_FALSE(SwextNewVlanRouter(3, {0xda, 0x9b, 0x100}, 8).has_value());
}

TEST(VlanRouterConfig, Encodes) {
  auto j = EncodeVlanRouterConfig(5, {0xda, 0x9b, 0xd0, 0x54, 0xe2}, 8);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j, R"({"guestFd":5,"macPrefix":[218,155,208,84,226],"maxVlanInterfaces":8})");
}

TEST(VlanRouter, NativeRefusalIsCreateFailed) {
  // A descriptor that is no socket cannot be read for the guest: no router.
  auto r = SwextNewVlanRouter(-1, {0xda, 0x9b, 0xd0, 0x54, 0xe2}, 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "create failed");
}

TEST(BridgeNetwork, NativeErrorTextComesBackExactly) {
  BridgeNetworkConfig c;
  c.UUID = "not a uuid";
  c.HostOverrideMAC = c.GuestMAC = {2, 0, 0, 0, 0, 1};
  auto br = SwextNewBrnet(c);
  ASSERT_FALSE(br.has_value());
  EXPECT_EQ(br.error().message(), "invalidArgument");
}

}  // namespace
}  // namespace vodu::vzf
