// The JSON records sent to the native bridge.
#include "vodu/vnet/bridge/swext.h"

#include <gtest/gtest.h>

namespace vodu::vnet::bridge {
namespace {

TEST(SwextJsonTest, EmptyOptionalFieldsAreLeftOut) {
  BridgeNetworkConfig full{.GuestFd = 7,
                           .ShouldReadGuest = true,
                           .UUID = "u",
                           .Ip4Address = "198.19.249.3",
                           .Ip4Mask = "255.255.255.0",
                           .Ip6Address = "fd07::1",
                           .HostOverrideMAC = {218, 155, 208, 84, 225, 2},
                           .GuestMAC = {218, 155, 208, 84, 224, 2},
                           .NDPReplyPrefix = {253, 7},
                           .AllowMulticast = true,
                           .MaxLinkMTU = 1500};
  EXPECT_EQ(ToJson(full),
            R"({"guestFd":7,"shouldReadGuest":true,"uuid":"u","ip4Address":"198.19.249.3",)"
            R"("ip4Mask":"255.255.255.0","ip6Address":"fd07::1",)"
            R"("hostOverrideMac":[218,155,208,84,225,2],"guestMac":[218,155,208,84,224,2],)"
            R"("ndpReplyPrefix":[253,7],"allowMulticast":true,"maxLinkMtu":1500})");
  BridgeNetworkConfig bare{.GuestFd = 8, .UUID = "v", .MaxLinkMTU = 65535};
  EXPECT_EQ(ToJson(bare), R"({"guestFd":8,"shouldReadGuest":false,"uuid":"v","ip4Mask":"",)"
                          R"("allowMulticast":false,"maxLinkMtu":65535})");
  EXPECT_EQ(VlanRouterConfigJson(9, {218, 155, 208, 84, 226}, 8),
            R"({"guestFd":9,"macPrefix":[218,155,208,84,226],"maxVlanInterfaces":8})");
}

}  // namespace
}  // namespace vodu::vnet::bridge
