/*
 * Checks the host addresses derived from a bridge configuration, the refusal of malformed prefixes
 * and gateways, configurations as map keys, and prefix masks. Results are compared as text, so the
 * address tests also exercise IPString and MaskString.
 */
#include "vodu/sgtypes/sgtypes.h"

#include <map>

#include "gtest/gtest.h"

namespace vodu::sgtypes {
namespace {

TEST(SgtypesTest, HostIP4) {
  struct Case {
    std::string subnet, gateway, want_ip, want_mask;
  } cases[] = {
      {"172.17.0.0/16", "172.17.0.1", "172.17.0.0", "255.255.0.0"},
      {"172.17.0.0/16", "172.17.0.0", "172.17.255.254", "255.255.0.0"},
      {"172.17.5.9/16", "172.17.0.0", "172.17.255.254", "255.255.0.0"},
      {"192.168.215.0/24", "192.168.215.1", "192.168.215.0", "255.255.255.0"},
      {"10.0.0.0/12", "10.0.0.0", "10.15.255.254", "255.240.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subnet + " gw " + c.gateway);
    DockerBridgeConfig cfg{c.subnet, c.gateway, "fd00::/64", "docker0"};
    auto h = cfg.HostIP4();
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->IPString(), c.want_ip);
    EXPECT_EQ(h->MaskString(), c.want_mask);
  }
}

TEST(SgtypesTest, HostIP6) {
  DockerBridgeConfig cfg{"172.17.0.0/16", "172.17.0.1", "fd00:1::/64", "docker0"};
  auto h = cfg.HostIP6();
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->IPString(), "fd00:1::ffff:ffff:ffff:fffe");
  EXPECT_EQ(h->MaskString(), "ffff:ffff:ffff:ffff::");
}

TEST(SgtypesTest, BadInputAndMapKey) {
  for (std::string s : {"172.17.0.0", "172.17.0.0/33", "x/16", "172.17.0.0/1a"}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE((DockerBridgeConfig{s, "172.17.0.1", "", ""}.HostIP4()));
  }
  EXPECT_FALSE((DockerBridgeConfig{"172.17.0.0/16", "gw", "", ""}.HostIP4()));
  EXPECT_FALSE((DockerBridgeConfig{"", "", "fd00::/129", ""}.HostIP6()));
  std::map<DockerBridgeConfig, int> m;
  m[{"a", "b", "c", "d"}] = 1;
  // Differs from the first key in the interface name alone, which must be enough to keep both
  // entries.
  m[{"a", "b", "c", "e"}] = 2;
  EXPECT_EQ(m.size(), 2u);
}

TEST(SgtypesTest, PrefixMask) {
  EXPECT_EQ(PrefixMask(0, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(PrefixMask(1, 4), (std::vector<uint8_t>{0x80, 0, 0, 0}));
  // Twenty bits fill two bytes and leave four for the third: 1111 0000 is 0xf0.
  EXPECT_EQ(PrefixMask(20, 4), (std::vector<uint8_t>{255, 255, 0xf0, 0}));
  EXPECT_EQ(PrefixMask(32, 4), (std::vector<uint8_t>{255, 255, 255, 255}));
}

}  // namespace
}  // namespace vodu::sgtypes
