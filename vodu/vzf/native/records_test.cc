// The records the service hands the native half as JSON text, read back by the native
// decoders: what the service's encoders write decodes to the same values, and malformed text
// is refused with kInvalidArgument.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vodu/vnet/bridge/swext.h"
#include "vodu/vzf/native/brnet.h"
#include "vodu/vzf/native/router.h"

namespace vodu::vzf::native {
namespace {

std::vector<uint8_t> Bytes(const std::vector<uint16_t>& v) { return {v.begin(), v.end()}; }

TEST(NativeRecordsTest, BridgeConfigsReadBackAsWritten) {
  const vnet::bridge::BridgeNetworkConfig cases[] = {
      {.GuestFd = 7,
       .ShouldReadGuest = true,
       .UUID = "2c1e4b7a-0d3f-4a8e-9b61-5f0c2d7e8a91",
       .Ip4Address = "198.19.249.3",
       .Ip4Mask = "255.255.255.0",
       .Ip6Address = "fd07::1",
       .HostOverrideMAC = {218, 155, 208, 84, 225, 2},
       .GuestMAC = {218, 155, 208, 84, 224, 2},
       .NDPReplyPrefix = {253, 7},
       .AllowMulticast = true,
       .MaxLinkMTU = 1500},
      {.GuestFd = 0, .UUID = "v", .MaxLinkMTU = 65535},
      {.GuestFd = 2147483647, .Ip4Mask = "255.255.0.0", .GuestMAC = {0, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.UUID);
    base::Result<std::string> text = vnet::bridge::ToJson(c);
    ASSERT_TRUE(text) << text.error().message();
    base::Result<BridgeNetworkConfig> d = DecodeBridgeNetworkConfig(text->c_str());
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->guestFd, c.GuestFd);
    EXPECT_EQ(d->shouldReadGuest, c.ShouldReadGuest);
    EXPECT_EQ(d->uuid, c.UUID);
    EXPECT_EQ(d->ip4Address, c.Ip4Address);
    EXPECT_EQ(d->ip4Mask, c.Ip4Mask);
    EXPECT_EQ(d->ip6Address, c.Ip6Address);
    EXPECT_EQ(d->hostOverrideMac, Bytes(c.HostOverrideMAC));
    EXPECT_EQ(d->guestMac, Bytes(c.GuestMAC));
    EXPECT_EQ(d->ndpReplyPrefix, Bytes(c.NDPReplyPrefix));
    EXPECT_EQ(d->allowMulticast, c.AllowMulticast);
    EXPECT_EQ(d->maxLinkMtu, c.MaxLinkMTU);
  }
  // Null lists read as empty.
  base::Result<BridgeNetworkConfig> d = DecodeBridgeNetworkConfig(
      R"({"guestFd":3,"shouldReadGuest":false,"uuid":"u","ip4Mask":"","guestMac":null,)"
      R"("allowMulticast":false,"maxLinkMtu":1500,"unknown":1})");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->guestMac.empty());
}

TEST(NativeRecordsTest, MalformedBridgeConfigsAreRefused) {
  const std::string good_tail = R"("allowMulticast":false,"maxLinkMtu":1500})";
  const std::string head = R"({"guestFd":3,"shouldReadGuest":false,"uuid":"u","ip4Mask":"",)";
  const std::string cases[] = {
      "",
      "[]",
      "{",
      R"({"shouldReadGuest":false,"uuid":"u","ip4Mask":"",)" + good_tail,
      R"({"guestFd":"3","shouldReadGuest":false,"uuid":"u","ip4Mask":"",)" + good_tail,
      R"({"guestFd":2147483648,"shouldReadGuest":false,"uuid":"u","ip4Mask":"",)" + good_tail,
      R"({"guestFd":-2147483649,"shouldReadGuest":false,"uuid":"u","ip4Mask":"",)" + good_tail,
      R"({"guestFd":3,"shouldReadGuest":0,"uuid":"u","ip4Mask":"",)" + good_tail,
      R"({"guestFd":3,"shouldReadGuest":false,"ip4Mask":"",)" + good_tail,
      R"({"guestFd":3,"shouldReadGuest":false,"uuid":"u",)" + good_tail,
      head + R"("guestMac":[1,256],)" + good_tail,
      head + R"("guestMac":[1,-1],)" + good_tail,
      head + R"("guestMac":[1.5],)" + good_tail,
      head + R"("hostOverrideMac":"aa",)" + good_tail,
      head + R"("ndpReplyPrefix":{},)" + good_tail,
      head + R"("maxLinkMtu":1500})",
      head + R"("allowMulticast":false})",
      head + R"("allowMulticast":false,"maxLinkMtu":1.5})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    base::Result<BridgeNetworkConfig> d = DecodeBridgeNetworkConfig(text.c_str());
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Is(base::ErrorKind::kInvalidArgument));
  }
  EXPECT_FALSE(DecodeBridgeNetworkConfig(nullptr));
}

TEST(NativeRecordsTest, RouterConfigsReadBackAsWrittenAndBoundsHold) {
  base::Result<std::string> text =
      vnet::bridge::VlanRouterConfigJson(9, {218, 155, 208, 84, 226}, 8);
  ASSERT_TRUE(text);
  base::Result<VlanRouterConfig> d = DecodeVlanRouterConfig(text->c_str());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->guestFd, 9);
  EXPECT_EQ(d->macPrefix, (std::vector<uint8_t>{218, 155, 208, 84, 226}));
  EXPECT_EQ(d->maxVlanInterfaces, 8);
  text = vnet::bridge::VlanRouterConfigJson(0, {}, 128);
  ASSERT_TRUE(text);
  d = DecodeVlanRouterConfig(text->c_str());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->macPrefix.empty());
  EXPECT_EQ(d->maxVlanInterfaces, 128);

  for (const char* bad : {
           "",
           "[]",
           R"({"macPrefix":[1],"maxVlanInterfaces":8})",
           R"({"guestFd":1,"maxVlanInterfaces":8})",
           R"({"guestFd":1,"macPrefix":[1]})",
           R"({"guestFd":-1,"macPrefix":[1],"maxVlanInterfaces":8})",
           R"({"guestFd":2147483648,"macPrefix":[1],"maxVlanInterfaces":8})",
           R"({"guestFd":1,"macPrefix":[1],"maxVlanInterfaces":129})",
           R"({"guestFd":1,"macPrefix":[1],"maxVlanInterfaces":-1})",
           R"({"guestFd":1,"macPrefix":[1,2,3,4,5,6],"maxVlanInterfaces":8})",
           R"({"guestFd":1,"macPrefix":[256],"maxVlanInterfaces":8})",
           R"({"guestFd":1,"macPrefix":["a"],"maxVlanInterfaces":8})",
           R"({"guestFd":1,"macPrefix":{},"maxVlanInterfaces":8})",
           R"({"guestFd":"1","macPrefix":[1],"maxVlanInterfaces":8})",
       }) {
    SCOPED_TRACE(bad);
    base::Result<VlanRouterConfig> r = DecodeVlanRouterConfig(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalidArgument));
  }
}

}  // namespace
}  // namespace vodu::vzf::native
