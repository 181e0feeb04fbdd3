/*
 * Checks the forwarding verdicts, the parsing of literals and the conversion of socket addresses
 * without using the network. A helper builds socket addresses like those a host call returns. The
 * verdict table goes through the parser first, so a broken parser fails those cases too.
 */
#include "vodu/vnet/netutil/netutil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace vodu::vnet::netutil {
namespace {

namespace tcpip = pkg::tcpip;

// A colon in the text selects IPv6. The non-zero scope id gives the conversion something to drop;
// the port stays 0.
sockaddr_storage Sockaddr(const char* text) {
  sockaddr_storage ss{};
  if (std::strchr(text, ':') == nullptr) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, text, &a->sin_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_scope_id = 3;
    inet_pton(AF_INET6, text, &a->sin6_addr);
  }
  return ss;
}

TEST(NetutilTest, ShouldForwardRefusesMulticastLinkLocalAndLimitedBroadcast) {
  struct Case {
    const char* addr;
    bool mapped;  // as a 16-byte IPv4-mapped address
    bool want;
  };
  const Case cases[] = {
      {"255.255.255.255", false, false},
      {"224.0.0.251", false, false},
      {"239.255.255.250", false, false},
      {"169.254.1.1", false, false},
      {"ff02::1", false, false},
      {"ff01::1", false, false},
      {"ff0e::1", false, false},
      {"fe80::1", false, false},
      {"febf::1", false, false},
      {"255.255.255.255", true, false},
      {"224.0.0.1", true, false},
      {"192.168.1.255", false, true},
      {"127.0.0.1", false, true},
      {"0.0.0.0", false, true},
      {"::1", false, true},
      {"fec0::1", false, true},
      {"10.0.0.1", true, true},
      {"2001:db8::1", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.addr) + (c.mapped ? " mapped" : ""));
    tcpip::Address a = ParseTcpipAddress(c.addr);
    // The parser shortens a mapped literal to 4 bytes, so the 16-byte form has to be built here
    // from the first four raw bytes.
    if (c.mapped) {
      const auto& r = a.Raw();
      a = tcpip::AddrFrom16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, r[0], r[1], r[2], r[3]});
    }
    EXPECT_EQ(ShouldForward(a), c.want);
  }
}

TEST(NetutilTest, MappedLiteralsParseToFourBytesButHostValuesStayMapped) {
  EXPECT_EQ(ParseTcpipAddress("::ffff:10.0.0.1"), tcpip::AddrFrom4({10, 0, 0, 1}));
  const tcpip::Address a = AddrFromNetip(Sockaddr("::ffff:10.0.0.1"));
  EXPECT_EQ(a.Len(), 16);
  EXPECT_EQ(a.To4(), tcpip::AddrFrom4({10, 0, 0, 1}));
  EXPECT_EQ(ParseTcpipAddress("fd07:b51a:cc66:f0::fe").String(), "fd07:b51a:cc66:f0::fe");
  EXPECT_EQ(AddrFromNetip(Sockaddr("fe80::1")).String(), "fe80::1");  // scope dropped
  EXPECT_EQ(AddrFromNetip(Sockaddr("198.19.248.2")), tcpip::AddrFrom4({198, 19, 248, 2}));
  // Zeroed storage has family 0 (AF_UNSPEC), which reaches the fallback for unknown families.
  sockaddr_storage none{};
  EXPECT_EQ(AddrFromNetip(none).Len(), 0);
}

TEST(NetutilDeathTest, AnInvalidLiteralIsAProgrammingError) {
  // This literal has three parts where inet_pton demands four; the next one carries a zone, which
  // inet_pton does not accept.
  EXPECT_DEATH(ParseTcpipAddress("198.19.248"), "invalid address literal");
  EXPECT_DEATH(ParseTcpipAddress("fe80::1%eth0"), "invalid address literal");
}

}  // namespace
}  // namespace vodu::vnet::netutil
