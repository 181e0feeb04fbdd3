#include "vodu/vzf/brnet.h"

#include <gtest/gtest.h>

namespace vodu::vzf {
namespace {

TEST(BridgeNetworkConfig, ElementAboveByteIsAnEncodingError) {
  BridgeNetworkConfig c;
  c.GuestMAC = {1, 2, 3, 4, 5, 256};
  // Returned before any native call.
  auto br = SwextNewBrnet(c);
  ASSERT_FALSE(br.has_value());
  EXPECT_NE(br.error().message().find("guestMac"), std::string::npos);
  EXPECT_FALSE(SwextNewVlanRouter(3, {0xda, 0x9b, 0x100}, 8).has_value());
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
  // The same through the virtual network's interface.
  auto via = NativeSwext()->SwextNewBrnet(c);
  ASSERT_FALSE(via.has_value());
  EXPECT_EQ(via.error().message(), "invalidArgument");
  auto router = NativeSwext()->SwextNewVlanRouter(-1, {0xda, 0x9b, 0xd0, 0x54, 0xe2}, 8);
  ASSERT_FALSE(router.has_value());
  EXPECT_EQ(router.error().message(), "create failed");
}

}  // namespace
}  // namespace vodu::vzf
