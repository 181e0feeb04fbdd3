// The JSON records sent to the native bridge.
#include "vodu/vnet/bridge/swext.h"

#include <gtest/gtest.h>

namespace vodu::vnet::bridge {
namespace {

// Encodes sample records and compares the whole JSON text, so a changed key name, key order or
// omission rule fails here. A second test gives values that cannot be encoded and searches the
// error text. The descriptor numbers are only written out as numbers, so no open descriptor is
// needed.
TEST(SwextJsonTest, EmptyOptionalFieldsAreLeftOut) {
  // The two MAC lists differ in their fifth byte (225 and 224), so swapping them would show in the
  // text.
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
  EXPECT_EQ(ToJson(full).value(),
            R"({"guestFd":7,"shouldReadGuest":true,"uuid":"u","ip4Address":"198.19.249.3",)"
            R"("ip4Mask":"255.255.255.0","ip6Address":"fd07::1",)"
            R"("hostOverrideMac":[218,155,208,84,225,2],"guestMac":[218,155,208,84,224,2],)"
            R"("ndpReplyPrefix":[253,7],"allowMulticast":true,"maxLinkMtu":1500})");
  // The empty Ip4Mask is still written as "", unlike the empty address beside it; false booleans
  // are written too.
  BridgeNetworkConfig bare{.GuestFd = 8, .UUID = "v", .MaxLinkMTU = 65535};
  EXPECT_EQ(ToJson(bare).value(), R"({"guestFd":8,"shouldReadGuest":false,"uuid":"v","ip4Mask":"",)"
                                  R"("allowMulticast":false,"maxLinkMtu":65535})");
  EXPECT_EQ(VlanRouterConfigJson(9, {218, 155, 208, 84, 226}, 8).value(),
            R"({"guestFd":9,"macPrefix":[218,155,208,84,226],"maxVlanInterfaces":8})");
  // An empty prefix becomes [] and stays in the record.
  EXPECT_EQ(VlanRouterConfigJson(0, {}, 1).value(),
            R"({"guestFd":0,"macPrefix":[],"maxVlanInterfaces":1})");
}

TEST(SwextJsonTest, UnencodableRecordsAreErrorsNamingTheKey) {
  // Each case spoils one field: 256 is the first value past a byte, and 0x1ff is 511. The bytes ff
  // fe never occur in UTF-8; that case expects "bridge config" in the message.
  struct Case {
    BridgeNetworkConfig c;
    const char* key;
  } cases[] = {
      {{.HostOverrideMAC = {1, 2, 3, 4, 5, 256}}, "hostOverrideMac"},
      {{.GuestMAC = {1, 2, 3, 4, 5, 300}}, "guestMac"},
      {{.NDPReplyPrefix = {0xfd, 0x1ff}}, "ndpReplyPrefix"},
      {{.UUID = "\xff\xfe"}, "bridge config"},
  };
  for (const Case& k : cases) {
    base::Result<std::string> j = ToJson(k.c);
    // Must end the test on success, since the next line reads the error.
    ASSERT_FALSE(j.has_value()) << k.key;
    EXPECT_NE(j.error().message().find(k.key), std::string::npos) << j.error().message();
  }
  // 0x100 is 256, one too large for a byte.
  base::Result<std::string> r = VlanRouterConfigJson(3, {0xda, 0x9b, 0x100}, 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("macPrefix"), std::string::npos);
}

}  // namespace
}  // namespace vodu::vnet::bridge
