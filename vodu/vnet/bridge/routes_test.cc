// Route validity on synthetic route messages, the conversion of rtnetlink messages, and the
// prefix type. The kernel's own table is exercised in routes_netns_test.cc.
#include "vodu/vnet/bridge/routes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>

#include <cstring>

#include "vodu/vnet/bridge/routemon.h"

namespace vodu::vnet::bridge {
namespace {

// Exercises the route checks on hand-built data, without reading the kernel's table. Small helpers
// turn address text into the byte vectors, prefixes and RouteMessage values that HasValidRoute and
// HasAnyValidRoutes judge. RtBuilder and NextHop instead lay out raw rtnetlink bytes, which
// ParseRouteMessage must turn into the same kind of RouteMessage or refuse with a fixed error
// text. The last test passes such a table to MonitoredSubnet to see when a renewal starts.
std::vector<uint8_t> IP(const char* text) {
  // IPv6 text has a colon and dotted IPv4 has none, so the colon sets the size and the size then
  // picks the family.
  std::vector<uint8_t> b(strchr(text, ':') ? 16 : 4);
  EXPECT_EQ(inet_pton(b.size() == 4 ? AF_INET : AF_INET6, text, b.data()), 1) << text;
  return b;
}

// A parse failure is recorded and gives an empty prefix, so the caller still gets a value to use.
IPPrefix P(const char* text) {
  base::Result<IPPrefix> p = IPPrefix::Parse(text);
  EXPECT_TRUE(p) << text;
  return p ? *p : IPPrefix{};
}

RouteAddr A(const char* text) {
  std::vector<uint8_t> b = IP(text);
  return RouteAddr{b.size() == 4 ? AF_INET : AF_INET6, b};
}

// The address order is fixed: destination, gateway, netmask. The gateway stays empty even with
// kRtfGateway set, because validity goes by the flag.
RouteMessage Route(uint32_t flags, const char* dst, const char* mask) {
  return RouteMessage{flags, {A(dst), RouteAddr{}, A(mask)}};
}

TEST(IPPrefixTest, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"198.19.249.0/24", "198.19.249.0/24"},
      {"172.17.0.5/16", "172.17.0.5/16"},  // the address is kept as written
      {"FD07:B51A:CC66:0:0::/64", "fd07:b51a:cc66::/64"},
      {"::/0", "::/0"},
      {"10.0.0.0/33", nullptr},
      {"10.0.0.0", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/8x", nullptr},
      {"fd00::/129", nullptr},
      {"nonsense/8", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<IPPrefix> p = IPPrefix::Parse(c.in);
    if (c.out == nullptr) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), std::string("invalid prefix: ") + c.in);
    } else {
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(p->String(), c.out);
    }
  }
  EXPECT_EQ(P("172.17.0.5/16").Masked().String(), "172.17.0.0/16");
  // 36 bits cover two 16-bit groups and 4 bits of the third, so 2fff becomes 2000 and the fourth
  // group is cleared.
  EXPECT_EQ(P("fd00:1:2fff:3::/36").Masked().String(), "fd00:1:2000::/36");
  EXPECT_TRUE(P("10.1.0.0/16").Contains(IP("10.1.200.3")));
  EXPECT_FALSE(P("10.1.0.0/16").Contains(IP("10.2.0.0")));
  // With 0 bits to compare, the family is the only thing left that can refuse the address.
  EXPECT_FALSE(P("0.0.0.0/0").Contains(IP("::ffff:10.1.0.0"))) << "families never mix";
}

TEST(HasValidRouteTest, FlagsAndCoverage) {
  const IPPrefix subnet4 = P("198.19.249.0/24");
  const IPPrefix subnet6 = P("fd07:b51a:cc66::/64");
  struct Case {
    const char* name;
    RouteMessage route;
    bool want4;
    bool want6;
  } cases[] = {
      {"gateway route", Route(kRtfGateway | kRtfStatic, "198.19.0.0", "255.255.0.0"), true, false},
      {"interface route", Route(0, "198.19.249.0", "255.255.255.0"), true, false},
      {"static without gateway", Route(kRtfStatic, "198.19.249.0", "255.255.255.0"), false, false},
      {"static with gateway", Route(kRtfStatic | kRtfGateway, "198.19.249.0", "255.255.255.0"),
       true, false},
      {"host route", Route(kRtfHost | kRtfGateway, "198.19.249.0", "255.255.255.255"), false,
       false},
      {"global route", Route(kRtfGlobal | kRtfGateway, "0.0.0.0", "0.0.0.0"), false, false},
      {"narrower route", Route(0, "198.19.249.128", "255.255.255.128"), false, false},
      {"other subnet", Route(kRtfGateway, "198.19.248.0", "255.255.255.0"), false, false},
      {"v6 interface route", Route(0, "fd07:b51a:cc66::", "ffff:ffff:ffff:ffff::"), false, true},
      {"v6 wider gateway route", Route(kRtfGateway, "fd07::", "ffff::"), false, true},
      {"no netmask", RouteMessage{0, {A("198.19.249.0")}}, false, false},
      {"link-layer destination",
       RouteMessage{0, {RouteAddr{17, {1, 2, 3, 4, 5, 6}}, RouteAddr{}, A("255.255.255.0")}}, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<bool> r4 = HasValidRoute({c.route}, subnet4);
    base::Result<bool> r6 = HasValidRoute({c.route}, subnet6);
    // A route of the other family, without a netmask or with a link-layer destination gives a
    // plain false, not an error.
    ASSERT_TRUE(r4 && r6);
    EXPECT_EQ(*r4, c.want4);
    EXPECT_EQ(*r6, c.want6);
  }
}

TEST(HasValidRouteTest, NetmaskLongerThanItsDestinationFails) {
  // An IPv6 netmask behind an IPv4 destination: 64 bits for a 32-bit address.
  RouteMessage bad{0, {A("10.0.0.0"), RouteAddr{}, A("ffff:ffff:ffff:ffff::")}};
  base::Result<bool> r = HasValidRoute({bad}, P("10.0.0.0/8"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "prefix: prefix length 64 too large for 10.0.0.0");
  std::vector<RouteMessage> table = {bad};
  // The caller's table is used here, so the text gains the route4 prefix but not the one for a
  // failed table read.
  base::Result<bool> any = HasAnyValidRoutes(&table, P("10.0.0.0/8"), std::nullopt);
  ASSERT_FALSE(any);
  EXPECT_EQ(any.error().message(), "route4: prefix: prefix length 64 too large for 10.0.0.0");
}

TEST(HasAnyValidRoutesTest, EitherPrefixCounts) {
  std::vector<RouteMessage> table = {Route(0, "fd00:5::", "ffff:ffff:ffff:ffff::")};
  auto any = [&](std::optional<IPPrefix> p4, std::optional<IPPrefix> p6) {
    base::Result<bool> r = HasAnyValidRoutes(&table, p4, p6);
    EXPECT_TRUE(r);
    return r && *r;
  };
  EXPECT_TRUE(any(P("10.5.0.0/16"), P("fd00:5::/64")));
  EXPECT_TRUE(any(std::nullopt, P("fd00:5::/64")));
  EXPECT_FALSE(any(P("10.5.0.0/16"), std::nullopt));
  EXPECT_FALSE(any(std::nullopt, std::nullopt));
}

// One rtnetlink route message: rtmsg and attributes.
struct RtBuilder {
  std::vector<uint8_t> b;
  explicit RtBuilder(uint8_t family, uint8_t dst_len, uint8_t protocol,
                     uint8_t type = RTN_UNICAST) {
    rtmsg r{};
    r.rtm_family = family;
    r.rtm_dst_len = dst_len;
    r.rtm_protocol = protocol;
    r.rtm_type = type;
    r.rtm_table = RT_TABLE_MAIN;
    b.resize(NLMSG_ALIGN(sizeof r));
    std::memcpy(b.data(), &r, sizeof r);
  }
  // Appends one attribute. rta_len counts the 4-byte header and the payload but not the padding,
  // while the buffer grows by the aligned length: an IPv4 address gives 8 and 8, a 5-byte payload
  // would give 9 and 12. The result refers to this object, so a chain on a temporary must be
  // copied within the same expression, as the case tables do.
  RtBuilder& Attr(uint16_t type, const std::vector<uint8_t>& payload) {
    rtattr a{};
    a.rta_len = uint16_t(RTA_LENGTH(payload.size()));
    a.rta_type = type;
    size_t at = b.size();
    b.resize(at + RTA_ALIGN(a.rta_len));
    std::memcpy(b.data() + at, &a, sizeof a);
    std::memcpy(b.data() + at + RTA_LENGTH(0), payload.data(), payload.size());
    return *this;
  }
};

// One next hop of an RTA_MULTIPATH list with one attribute.
std::vector<uint8_t> NextHop(uint16_t type, const std::vector<uint8_t>& payload) {
  rtattr a{};
  a.rta_len = uint16_t(RTA_LENGTH(payload.size()));
  a.rta_type = type;
  rtnexthop nh{};
  // For an IPv4 gateway, an 8-byte rtnexthop, a 4-byte attribute header and 4 address bytes make
  // 16, with the payload at offset 12.
  nh.rtnh_len = uint16_t(RTNH_LENGTH(RTA_ALIGN(a.rta_len)));
  nh.rtnh_ifindex = 2;
  std::vector<uint8_t> out(nh.rtnh_len);
  std::memcpy(out.data(), &nh, sizeof nh);
  std::memcpy(out.data() + RTNH_LENGTH(0), &a, sizeof a);
  std::memcpy(out.data() + RTNH_LENGTH(0) + RTA_LENGTH(0), payload.data(), payload.size());
  return out;
}

TEST(ParseRouteMessageTest, FlagsFromKernelRoutes) {
  // The mask is not in the message; it follows from rtm_dst_len, 24 giving 255.255.255.0. A
  // default route carries no RTA_DST, yet its destination comes out as 0.0.0.0. The DHCP and
  // router advertisement protocols do not set kRtfStatic, as boot and static do. A multipath list
  // sets kRtfGateway when a next hop names a gateway; the list with just RTA_PRIORITY does not.
  struct Case {
    const char* name;
    RtBuilder msg;
    std::optional<uint32_t> flags;  // none: not a route for the checks
    const char* dst = "";
    const char* mask = "";
  } cases[] = {
      {"kernel interface route",
       RtBuilder(AF_INET, 24, RTPROT_KERNEL).Attr(RTA_DST, IP("10.9.0.0")), 0u, "10.9.0.0",
       "255.255.255.0"},
      {"static via gateway",
       RtBuilder(AF_INET, 16, RTPROT_BOOT)
           .Attr(RTA_DST, IP("10.10.0.0"))
           .Attr(RTA_GATEWAY, IP("10.9.0.2")),
       kRtfStatic | kRtfGateway, "10.10.0.0", "255.255.0.0"},
      {"static on a device", RtBuilder(AF_INET, 16, RTPROT_STATIC).Attr(RTA_DST, IP("10.11.0.0")),
       kRtfStatic, "10.11.0.0", "255.255.0.0"},
      {"host route", RtBuilder(AF_INET, 32, RTPROT_BOOT).Attr(RTA_DST, IP("10.12.0.5")),
       kRtfStatic | kRtfHost, "10.12.0.5", "255.255.255.255"},
      {"default route", RtBuilder(AF_INET, 0, RTPROT_DHCP).Attr(RTA_GATEWAY, IP("10.9.0.1")),
       kRtfGlobal | kRtfGateway, "0.0.0.0", "0.0.0.0"},
      {"v6 router advertisement route",
       RtBuilder(AF_INET6, 64, RTPROT_RA).Attr(RTA_DST, IP("fd00:9::")), 0u,
       "fd00:9::", "ffff:ffff:ffff:ffff::"},
      {"multipath through gateways",
       RtBuilder(AF_INET, 16, RTPROT_BOOT)
           .Attr(RTA_DST, IP("10.13.0.0"))
           .Attr(RTA_MULTIPATH, NextHop(RTA_GATEWAY, IP("10.9.0.2"))),
       kRtfStatic | kRtfGateway, "10.13.0.0", "255.255.0.0"},
      {"multipath over devices",
       RtBuilder(AF_INET, 16, RTPROT_BOOT)
           .Attr(RTA_DST, IP("10.14.0.0"))
           .Attr(RTA_MULTIPATH, NextHop(RTA_PRIORITY, {0, 0, 0, 0})),
       kRtfStatic, "10.14.0.0", "255.255.0.0"},
      {"unreachable route", RtBuilder(AF_INET, 16, RTPROT_BOOT, RTN_UNREACHABLE), std::nullopt},
      {"multicast route", RtBuilder(AF_INET6, 8, RTPROT_KERNEL, RTN_MULTICAST), std::nullopt},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::optional<RouteMessage>> m = ParseRouteMessage(c.msg.b.data(), c.msg.b.size());
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(m->has_value(), c.flags.has_value());
    if (!c.flags) continue;
    EXPECT_EQ((*m)->flags, *c.flags);
    // Fatal, because the lines below index the list. It has three entries even for a route without
    // a gateway.
    ASSERT_EQ((*m)->addrs.size(), 3u);
    EXPECT_EQ((*m)->addrs[0].bytes, IP(c.dst));
    EXPECT_EQ((*m)->addrs[2].bytes, IP(c.mask));
  }
}

TEST(ParseRouteMessageTest, MalformedMessagesAreErrors) {
  RtBuilder ok(AF_INET, 24, RTPROT_KERNEL);
  ok.Attr(RTA_DST, IP("10.9.0.0"));
  // The valid message is 20 bytes: 12 of rtmsg and 8 of attribute. Four bytes do not hold the
  // rtmsg, and 18 leave 6 for an attribute that claims 8. A destination length of 40 exceeds the
  // 32 bits of IPv4.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* want;
  } cases[] = {
      {"short", std::vector<uint8_t>(ok.b.begin(), ok.b.begin() + 4),
       "parse rib: short route message"},
      {"attribute cut", std::vector<uint8_t>(ok.b.begin(), ok.b.end() - 2),
       "parse rib: attribute overruns its message"},
      {"wrong destination size",
       RtBuilder(AF_INET, 24, RTPROT_KERNEL).Attr(RTA_DST, IP("fd00::")).b,
       "parse rib: destination of the wrong size"},
      {"destination length", RtBuilder(AF_INET, 40, RTPROT_KERNEL).b,
       "parse rib: destination length out of range"},
      {"next hop cut",
       [] {
         std::vector<uint8_t> nh = NextHop(RTA_GATEWAY, IP("10.9.0.2"));
         // This byte is part of rtnh_len, which was 16. With 200 in it the length exceeds the
         // 16-byte list in either byte order.
         nh[0] = 200;  // longer than the list
         return RtBuilder(AF_INET, 16, RTPROT_BOOT).Attr(RTA_MULTIPATH, nh).b;
       }(),
       "parse rib: next hop overruns its list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::optional<RouteMessage>> m = ParseRouteMessage(c.bytes.data(), c.bytes.size());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.want);
  }
}

TEST(MonitoredSubnetTest, RenewsOnlyWhatLacksARoute) {
  std::vector<RouteMessage> table = {Route(0, "10.5.0.0", "255.255.0.0")};
  // One prefix without a route is enough for a renewal, even when the other is routed; an absent
  // prefix does not count as unrouted.
  struct Case {
    const char* name;
    std::optional<IPPrefix> p4, p6;
    bool active;
    bool renews;
  } cases[] = {
      {"routed IPv4", P("10.5.0.0/16"), std::nullopt, true, false},
      {"unrouted IPv4", P("10.6.0.0/16"), std::nullopt, true, true},
      {"routed IPv4, unrouted IPv6", P("10.5.0.0/16"), P("fd00:6::/64"), true, true},
      {"IPv6 only, judged on IPv6", std::nullopt, P("fd00:6::/64"), true, true},
      {"inactive", P("10.6.0.0/16"), std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> renewed{0};
    MonitoredSubnet s{c.p4, c.p6, nullptr};
    if (c.active)
      s.renewFn = [&] {
        ++renewed;
        return base::Ok();
      };
    int asked = 0;
    RenewGroup group;
    // The callback plays the rate limiter and is asked only when a renewal is due, so a routed
    // subnet uses up no event. The return value says whether the limiter refused: false here, true
    // with the refusing callback below.
    EXPECT_FALSE(s.maybeRenewAsync(group, table, [&] {
      ++asked;
      return true;
    }));
    // The renewal may still be running when maybeRenewAsync returns. Waiting makes the count final
    // and keeps the locals that renewFn captured alive until it ends.
    group.Wait();
    EXPECT_EQ(renewed.load(), c.renews ? 1 : 0);
    EXPECT_EQ(asked, c.renews ? 1 : 0);
    if (c.renews) {
      EXPECT_TRUE(s.maybeRenewAsync(group, table, [] { return false; })) << "refused by the limit";
    }
  }
}

}  // namespace
}  // namespace vodu::vnet::bridge
