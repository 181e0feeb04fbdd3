/*
 * Checks addresses, subnets, link addresses and routes against fixed rows, and IPv6 text against
 * the C library as well. V4 and V6 parse literals with inet_pton, so the expected values do not
 * depend on a parser of the code under test. Many checks go through String or operator==, so a
 * change to either can show up in tests of other functions. The fatal length checks are exercised
 * by death tests.
 */
#include "pkg/tcpip/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

namespace pkg::tcpip {
namespace {

Address V4(const char* text) {
  std::array<uint8_t, 4> b;
  // EXPECT_EQ is used because ASSERT_EQ returns without a value and so cannot stand in a function
  // that returns an Address.
  EXPECT_EQ(inet_pton(AF_INET, text, b.data()), 1) << text;
  return AddrFrom4(b);
}

Address V6(const char* text) {
  std::array<uint8_t, 16> b;
  EXPECT_EQ(inet_pton(AF_INET6, text, b.data()), 1) << text;
  return AddrFrom16(b);
}

AddressMask Mask(std::initializer_list<uint8_t> b) {
  // The span only borrows the list's bytes, which is enough because MaskFromBytes copies them
  // before it returns.
  return MaskFromBytes(std::span<const uint8_t>(b.begin(), b.size()));
}

TEST(AddressTest, Ipv6TextRows) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:2:3:0:0:4", "1::2:3:0:0:4"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"1:2:3:4:5:6:0:0", "1:2:3:4:5:6::"},
      {"0:0:1:2:3:4:5:6", "::1:2:3:4:5:6"},
      {"FFFF:ABCD::00ef", "ffff:abcd::ef"},
      // Embedded IPv4 forms are never printed dotted.
      {"::ffff:192.0.2.1", "::ffff:c000:201"},
      {"::192.0.2.1", "::c000:201"},
  };
  // The input passes through inet_pton, so only its sixteen bytes matter and its spelling does
  // not: "FFFF:ABCD::00ef" must come back in lower case and without the leading zeros.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(V6(c.in).String(), c.want);
  }
}

// glibc's inet_ntop follows RFC 5952 for every address it does not print with a dotted IPv4
// tail; those are compared only for the other addresses.
TEST(AddressTest, Ipv6TextAgreesWithInetNtop) {
  // The fixed seed gives the same addresses on every run, so a mismatch can be reproduced.
  std::mt19937_64 rng(5952);
  int compared = 0;
  for (int i = 0; i < 200000; i++) {
    std::array<uint8_t, 16> b;
    // Groups are zero with probability 1/2 so that runs of every length and position occur.
    for (int g = 0; g < 8; g++) {
      uint16_t v = 0;
      switch (rng() % 4) {
        case 0:
        case 1:
          v = 0;
          break;
        case 2:
          v = static_cast<uint16_t>(rng() % 16);  // short groups: leading-zero suppression
          break;
        default:
          v = static_cast<uint16_t>(rng());
      }
      // The high byte goes first, in network order, as String and inet_ntop both read it.
      b[2 * g] = static_cast<uint8_t>(v >> 8);
      b[2 * g + 1] = static_cast<uint8_t>(v);
    }
    char want[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, b.data(), want, sizeof(want)), nullptr);
    if (std::string_view(want).find('.') != std::string_view::npos) continue;
    compared++;
    ASSERT_EQ(AddrFrom16(b).String(), want);
  }
  // A dotted tail needs at least the first five groups to be zero, so few rows are skipped. The
  // floor makes the test fail if 10000 or more ever are, instead of passing with little compared.
  EXPECT_GT(compared, 190000);
}

TEST(AddressTest, Ipv4AndOtherText) {
  EXPECT_EQ(V4("192.0.2.1").String(), "192.0.2.1");
  EXPECT_EQ(V4("0.0.0.0").String(), "0.0.0.0");
  EXPECT_EQ(V4("255.255.255.255").String(), "255.255.255.255");
  // Five bytes fit neither address length, so AddrFromSlice gives the empty address without a
  // fatal error.
  const uint8_t five[] = {1, 2, 3, 4, 5};
  Address empty = AddrFromSlice(five);
  EXPECT_EQ(empty.Len(), 0);
  EXPECT_EQ(empty.String(), "");
  EXPECT_TRUE(empty.Unspecified());
}

TEST(AddressTest, ConstructorsAndEquality) {
  const uint8_t four[] = {10, 0, 0, 1};
  Address a = AddrFromSlice(four);
  EXPECT_EQ(a, V4("10.0.0.1"));
  EXPECT_EQ(a.Len(), 4);
  EXPECT_EQ(a.BitLen(), 32);
  EXPECT_EQ(a.AsSlice().size(), 4u);
  EXPECT_FALSE(a.Unspecified());
  // An IPv4 address and the IPv6 address holding the same first bytes differ.
  std::array<uint8_t, 16> sixteen{10, 0, 0, 1};
  // Both hold 10, 0, 0, 1 and twelve zeros in storage, so only the length tells them apart.
  EXPECT_NE(a, AddrFrom16(sixteen));
  // Addresses that differ in any one byte, in either half of the storage, differ.
  for (size_t i = 0; i < 16; i++) {
    std::array<uint8_t, 16> other = sixteen;
    // Flipping one bit always changes the byte, whatever it held: byte 0 goes from 0x0a to 0x4a.
    // Indexes 0 to 7 test the first word that operator== compares, 8 to 15 the second.
    other[i] ^= 0x40;
    EXPECT_NE(AddrFrom16(sixteen), AddrFrom16(other)) << i;
    EXPECT_EQ(AddrFrom16(other), AddrFrom16(other)) << i;
  }
  EXPECT_NE(V4("10.0.0.1"), V4("10.0.0.2"));
  EXPECT_EQ(Address(), Address());
  // Both count as unspecified, yet they are not equal, since one has length 0 and the other 4.
  EXPECT_NE(Address(), V4("0.0.0.0"));
  EXPECT_TRUE(V6("::").Unspecified());
  EXPECT_EQ(a.WithPrefix().prefix_len, 32);
  EXPECT_EQ(V6("::1").WithPrefix().prefix_len, 128);
}

TEST(AddressDeathTest, WrongLengthsAreFatal) {
  const uint8_t three[] = {1, 2, 3};
  // EXPECT_DEATH runs the statement in a child process and matches its error output against a
  // regular expression, hence the escaped brackets.
  EXPECT_DEATH(AddrFrom4Slice(three), "bad address length for address \\[1 2 3\\]");
  EXPECT_DEATH(AddrFrom16Slice(three), "bad address length for address \\[1 2 3\\]");
  // The two zeros after 4 show that the message prints storage beyond the address's four bytes.
  EXPECT_DEATH(V4("1.2.3.4").As16(), "bad address length for address \\[1 2 3 4 0 0");
  EXPECT_DEATH(V6("::1").As4(), "bad address length for address");
  EXPECT_DEATH(V4("1.2.3.4").MatchingPrefix(V6("::1")),
               "addresses 1.2.3.4 and ::1 do not have the same length");
}

TEST(AddressTest, To4) {
  EXPECT_EQ(V6("::ffff:192.0.2.1").To4(), V4("192.0.2.1"));
  // Bytes 10 and 11 are zero here, not ff ff, so this is not the mapped form.
  EXPECT_EQ(V6("::192.0.2.1").To4(), Address());
  // The ff ff marker is in place, but the leading 1 breaks the run of ten zero bytes.
  EXPECT_EQ(V6("1::ffff:192.0.2.1").To4(), Address());
  EXPECT_EQ(V4("192.0.2.1").To4(), V4("192.0.2.1"));
  EXPECT_EQ(Address().To4(), Address());
}

TEST(AddressTest, MatchingPrefix) {
  EXPECT_EQ(V4("10.0.0.0").MatchingPrefix(V4("10.0.128.0")), 16);
  // The third bytes differ by 0x40, whose top bit is clear, so one more bit matches than in the
  // row above.
  EXPECT_EQ(V4("10.0.0.0").MatchingPrefix(V4("10.0.64.0")), 17);
  // 10 is 0x0a and 138 is 0x8a: they differ in the very first bit.
  EXPECT_EQ(V4("10.0.0.0").MatchingPrefix(V4("138.0.0.0")), 0);
  EXPECT_EQ(V4("10.0.0.1").MatchingPrefix(V4("10.0.0.0")), 31);
  // 128 is the largest possible result and still fits the uint8_t return type.
  EXPECT_EQ(V6("2001:db8::1").MatchingPrefix(V6("2001:db8::1")), 128);
  EXPECT_EQ(V4("1.2.3.4").MatchingPrefix(V4("1.2.3.4")), 32);
}

TEST(SubnetTest, NewSubnetErrors) {
  auto bad = NewSubnet(V4("10.0.0.1"), Mask({0xff, 0xff, 0xff, 0x00}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "subnet address has bits set outside the mask");
  EXPECT_TRUE(bad.error().Is(kErrSubnetAddressMasked));
  // The mask is all ones, so no address bit can lie outside it and only the length can be refused.
  auto mismatch = NewSubnet(V4("10.0.0.0"), MaskFromBytes(std::vector<uint8_t>(16, 0xff)));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "subnet length of address and mask differ");
  EXPECT_TRUE(mismatch.error().Is(kErrSubnetLengthMismatch));
}

TEST(SubnetTest, FromPrefixRows) {
  struct Case {
    Address addr;
    int prefix;
    const char* want;
    const char* mask;
  } cases[] = {
      {V4("192.168.5.77"), 20, "192.168.0.0/20", "fffff000"},
      {V4("192.168.5.77"), 0, "0.0.0.0/0", "00000000"},
      {V4("192.168.5.77"), -5, "0.0.0.0/0", "00000000"},
      {V4("192.168.5.77"), 1, "128.0.0.0/1", "80000000"},
      {V4("192.168.5.77"), 31, "192.168.5.76/31", "fffffffe"},
      {V4("192.168.5.77"), 32, "192.168.5.77/32", "ffffffff"},
      {V4("192.168.5.77"), 33, "192.168.5.77/32", "ffffffff"},
      {V6("2001:db8:1:2::9"), 48, "2001:db8:1::/48", "ffffffffffff00000000000000000000"},
      {V6("2001:db8:1:2::9"), 127, "2001:db8:1:2::8/127", "fffffffffffffffffffffffffffffffe"},
      {V6("2001:db8:1:2::9"), 0, "::/0", "00000000000000000000000000000000"},
  };
  // The rows cut at different places. Prefix 20 ends inside the third byte, where 5 loses its low
  // four bits and becomes 0; prefix 31 clears one bit, 77 to 76. Prefixes -5 and 33 lie outside
  // the range and act as 0 and 32.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Subnet s = AddressWithPrefix{c.addr, c.prefix}.Subnet();
    EXPECT_EQ(s.String(), c.want);
    EXPECT_EQ(s.Mask().String(), c.mask);
    // The subnet must contain the address it was made from, even where host bits were cleared.
    EXPECT_TRUE(s.Contains(c.addr));
  }
  Subnet empty = AddressWithPrefix{Address(), 0}.Subnet();
  EXPECT_EQ(empty.ID().Len(), 0);
  EXPECT_EQ((AddressWithPrefix{V4("192.0.2.1"), 24}.String()), "192.0.2.1/24");
}

TEST(SubnetTest, ContainsBroadcastBits) {
  Subnet net = *NewSubnet(V4("10.0.0.0"), Mask({0xff, 0xff, 0xff, 0}));
  EXPECT_TRUE(net.Contains(V4("10.0.0.200")));
  EXPECT_FALSE(net.Contains(V4("10.0.1.0")));
  EXPECT_FALSE(net.Contains(V6("::a00:0")));
  EXPECT_EQ(net.Broadcast(), V4("10.0.0.255"));
  EXPECT_TRUE(net.IsBroadcast(V4("10.0.0.255")));
  EXPECT_FALSE(net.IsBroadcast(V4("10.0.0.254")));
  EXPECT_EQ(net.Bits(), (std::pair<int, int>{24, 8}));
  EXPECT_EQ(net.Prefix(), 24);

  Subnet p31 = *NewSubnet(V4("10.0.0.0"), Mask({0xff, 0xff, 0xff, 0xfe}));
  EXPECT_FALSE(p31.IsBroadcast(V4("10.0.0.1")));
  Subnet p32 = *NewSubnet(V4("10.0.0.0"), Mask({0xff, 0xff, 0xff, 0xff}));
  EXPECT_FALSE(p32.IsBroadcast(V4("10.0.0.0")));
  Subnet v6 = AddressWithPrefix{V6("2001:db8::"), 64}.Subnet();
  // IPv6 has no broadcast, so the highest address of the subnet is refused by its length, although
  // Broadcast() still computes it.
  EXPECT_FALSE(v6.IsBroadcast(v6.Broadcast()));
  EXPECT_EQ(v6.Broadcast(), V6("2001:db8::ffff:ffff:ffff:ffff"));
  // A mask with holes: each byte contributes only its leading ones.
  EXPECT_EQ(Mask({0xff, 0x0f, 0xf0, 0}).Prefix(), 12);
}

TEST(LinkAddressTest, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: error
    const char* err;
  } cases[] = {
      {"aa-bb-cc-dd-ee-ff", "aa:bb:cc:dd:ee:ff", nullptr},
      {"aa:bb:cc:dd:ee:ff:", "aa:bb:cc:dd:ee:ff", nullptr},
      {"a:b:c:d:e:f", "0a:0b:0c:0d:0e:0f", nullptr},
      {"AA::BB:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff", nullptr},
      {"000aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff", nullptr},
      {"aa:bb:cc:dd:ee", nullptr, "inconsistent parts: aa:bb:cc:dd:ee"},
      {"aa:bb:cc:dd:ee:ff:00", nullptr, "inconsistent parts: aa:bb:cc:dd:ee:ff:00"},
      {"", nullptr, "inconsistent parts: "},
      {"fff:bb:cc:dd:ee:ff", nullptr, "invalid hex digits: fff:bb:cc:dd:ee:ff"},
      {"0x1:bb:cc:dd:ee:ff", nullptr, "invalid hex digits: 0x1:bb:cc:dd:ee:ff"},
      {"g1:bb:cc:dd:ee:ff", nullptr, "invalid hex digits: g1:bb:cc:dd:ee:ff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseMACAddress(c.in);
    // A null want marks an error row, whose whole message is compared, including the input text
    // repeated at its end.
    if (c.want) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->String(), c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  const uint8_t four[] = {1, 2, 3, 4};
  // Four bytes are not an Ethernet address, so they print as plain hex with no colons.
  EXPECT_EQ(LinkAddress(four).String(), "01020304");
}

TEST(RouteTest, StringAndEqual) {
  Route r{AddressWithPrefix{V4("0.0.0.0"), 0}.Subnet(), V4("10.0.0.1"), 1};
  EXPECT_EQ(r.String(), "0.0.0.0/0 via 10.0.0.1 nic 1");
  // The empty gateway stands for a directly reached destination, and the text then leaves out the
  // "via" part.
  Route direct{AddressWithPrefix{V4("10.0.0.0"), 8}.Subnet(), Address(), 2};
  EXPECT_EQ(direct.String(), "10.0.0.0/8 nic 2");
  EXPECT_TRUE(r.Equal(r));
  EXPECT_FALSE(r.Equal(direct));
}

TEST(AddressTest, HashDistinguishesLengthAndBytes) {
  std::unordered_set<Address> set;
  set.insert(V4("10.0.0.1"));
  set.insert(V6("::1"));
  set.insert(Address());
  std::array<uint8_t, 16> sixteen{10, 0, 0, 1};
  set.insert(AddrFrom16(sixteen));
  // The set falls back on operator== when hashes collide, so the count of four rests on equality
  // and not on luck with the process's key.
  EXPECT_EQ(set.size(), 4u);
  EXPECT_TRUE(set.contains(V4("10.0.0.1")));
  // Hashing twice must agree within one process, so the key may not change while a table is in
  // use.
  EXPECT_EQ(std::hash<Address>()(V4("10.0.0.1")), std::hash<Address>()(V4("10.0.0.1")));
}

}  // namespace
}  // namespace pkg::tcpip
