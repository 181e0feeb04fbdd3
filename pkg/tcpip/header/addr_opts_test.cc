/*
 * Exercises IPv4 option editing and IPv6 address and header helpers against bytes worked out by
 * hand. The option tests build raw option bytes in vectors, edit them through views that write
 * into those same bytes, and then inspect the vectors. A fixed clock makes the timestamp results
 * exact. The address tests build inputs from sparse byte lists and check classification, derived
 * addresses and generated interface identifiers.
 */
#include <gtest/gtest.h>

#include <vector>

#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/ipv6.h"

namespace pkg::tcpip::header {
namespace {

// Sets the listed bytes and leaves the rest zero, so {0, 0xfe}, {1, 0x80}, {15, 1} gives fe80::1.
// Indexes are not checked and must lie in 0 to 15.
Address V6(std::initializer_list<std::pair<int, uint8_t>> bytes) {
  std::array<uint8_t, 16> a{};
  for (auto [i, v] : bytes) a[static_cast<size_t>(i)] = v;
  return AddrFrom16(a);
}

// A clock fixed at 01:02:03.004 UTC of some day.
class FixedClock : public Clock {
 public:
  WallTime Now() override {
    // The 20000 whole days vanish from the time of day, leaving 3600000 + 120000 + 3000 + 4 =
    // 3723004 milliseconds since midnight.
    return WallTime(std::chrono::milliseconds(int64_t{20000} * 86400000 + 3723004));
  }
  MonotonicTime NowMonotonic() override { return MonotonicTime(); }
  // Never runs the callback and hands back no timer, so this clock suits only code that reads the
  // time.
  std::shared_ptr<Timer> AfterFunc(Duration, std::function<void()>) override { return nullptr; }
};

TEST(IPv4OptionsTest, RecordRouteTimestampAndOverflow) {
  // Type 7, length 11, pointer 4. The pointer counts from 1, so 4 means index 3, and the remaining
  // eight bytes hold two addresses.
  std::vector<uint8_t> rr = {7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0};
  IPv4Option r(rr);
  r.StoreAddress(AddrFrom4({192, 0, 2, 1}));
  EXPECT_EQ(r.Pointer(), 8);
  EXPECT_EQ(std::vector<uint8_t>(rr.begin() + 3, rr.begin() + 7),
            (std::vector<uint8_t>{192, 0, 2, 1}));
  r.StoreAddress(AddrFrom4({192, 0, 2, 2}));
  // The second store used the last slot, so nothing is left to copy into. The death test runs in a
  // child process and leaves this one going.
  EXPECT_DEATH(r.StoreAddress(AddrFrom4({192, 0, 2, 3})), "copied 0 bytes, expected 4 bytes");

  FixedClock clock;
  // Flags 0 asks for timestamps alone: one four-byte entry at index 4 moves the pointer from 5 to
  // 9.
  std::vector<uint8_t> ts0 = {68, 8, 5, 0x00, 0, 0, 0, 0};
  IPv4Option(ts0).UpdateTimestamp(AddrFrom4({1, 2, 3, 4}), clock);
  EXPECT_EQ(IPv4Option(ts0).Pointer(), 9);
  EXPECT_EQ(Bytes(ts0).U32(4), 3723004u);

  // Flags 1 stores an address followed by a timestamp, so a single update takes eight bytes and
  // moves the pointer from 5 to 13.
  std::vector<uint8_t> ts1 = {68, 12, 5, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
  IPv4Option(ts1).UpdateTimestamp(AddrFrom4({1, 2, 3, 4}), clock);
  EXPECT_EQ(IPv4Option(ts1).Pointer(), 13);
  EXPECT_EQ(Bytes(ts1).U32(4), 0x01020304u);
  EXPECT_EQ(Bytes(ts1).U32(8), 3723004u);

  // Flags 3 with a different prespecified address: nothing changes.
  std::vector<uint8_t> ts3 = {68, 12, 5, 0x03, 9, 9, 9, 9, 0, 0, 0, 0};
  const std::vector<uint8_t> before = ts3;
  IPv4Option(ts3).UpdateTimestamp(AddrFrom4({1, 2, 3, 4}), clock);
  EXPECT_EQ(ts3, before);

  // The high four bits count overflows and are already at 15. Incrementing wraps them to 0, and
  // the flags in the low four bits must stay 1.
  std::vector<uint8_t> of = {68, 8, 5, 0xf1, 0, 0, 0, 0};
  EXPECT_EQ(IPv4Option(of).IncOverflow(), 0);
  EXPECT_EQ(IPv4Option(of).TimestampFlags(), 1);
}

TEST(IPv4OptionsTest, ReplacementAndSerializer) {
  std::vector<uint8_t> opts = {1, 148, 4, 0, 0};
  IPv4OptionIterator it = IPv4Options(opts).MakeIterator();
  it.PushNOPOrEnd(IPv4OptionNOPType);
  // Finalize pads the built options with zeros to a multiple of four, as the IPv4 header length
  // counts 32-bit words.
  auto f = it.Finalize();
  EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.end()), (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_TRUE(it.RemainingBuffer().empty());
  EXPECT_DEATH(IPv4OptionIterator(opts).PushNOPOrEnd(7),
               "invalid option type 7 pushed onto option build buffer");

  IPv4OptionIterator it2 = IPv4Options(opts).MakeIterator();
  // Steps over the leading NOP. It is not pushed to the build buffer, so it is absent from the
  // final options.
  it2.Next();
  IPv4OptionNext ra = it2.Next();
  ASSERT_FALSE(ra.problem);
  auto copy = it2.InitReplacement(ra.option);
  copy[3] = 1;  // changes the copy, not the packet
  // Commits the four bytes edited through the replacement; Finalize then returns them without
  // padding.
  it2.ConsumeBuffer(4);
  EXPECT_EQ(opts[4], 0);
  auto g = it2.Finalize();
  EXPECT_EQ(std::vector<uint8_t>(g.begin(), g.end()), (std::vector<uint8_t>{148, 4, 0, 1}));

  uint8_t out[4];
  EXPECT_EQ(SerializeIPv4RouterAlertOption(out), 4);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x94, 4, 0, 0}));
  EXPECT_TRUE(IsV4LinkLocalUnicastAddress(AddrFrom4({169, 254, 1, 1})));
  EXPECT_TRUE(IsV4LinkLocalMulticastAddress(AddrFrom4({224, 0, 0, 251})));
  EXPECT_FALSE(IsV4LinkLocalMulticastAddress(AddrFrom4({224, 0, 1, 1})));
}

TEST(IPv6AddressTest, Classes) {
  const Address any = IPv6Any(), all = IPv6AllNodesMulticastAddress(), lo = IPv6Loopback();
  const Address ll = V6({{0, 0xfe}, {1, 0x80}, {15, 1}});
  // The rows probe the edges of fe80::/10: febf still has the top ten bits of fe80, while fec0
  // does not. A four-byte address belongs to none of these classes.
  struct Case {
    const char* name;
    Address a;
    bool unicast, ll_unicast, ll_multicast;
  } cases[] = {
      {"::", any, false, false, false},
      {"ff02::1", all, false, false, true},
      {"::1", lo, true, false, false},
      {"fe80::1", ll, true, true, false},
      {"febf::1", V6({{0, 0xfe}, {1, 0xbf}, {15, 1}}), true, true, false},
      {"fec0::1", V6({{0, 0xfe}, {1, 0xc0}, {15, 1}}), true, false, false},
      {"ff05::2", V6({{0, 0xff}, {1, 0x05}, {15, 2}}), false, false, false},
      {"ff0e::1", V6({{0, 0xff}, {1, 0x0e}, {15, 1}}), false, false, false},
      {"4 bytes", AddrFrom4({1, 2, 3, 4}), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsV6UnicastAddress(c.a), c.unicast);
    EXPECT_EQ(IsV6LinkLocalUnicastAddress(c.a), c.ll_unicast);
    EXPECT_EQ(IsV6LinkLocalMulticastAddress(c.a), c.ll_multicast);
  }
  const Address a = V6(
      {{0, 0x20}, {1, 0x01}, {2, 0x0d}, {3, 0xb8}, {12, 0xab}, {13, 0xcd}, {14, 0x12}, {15, 0x34}});
  // Only the low 24 bits, cd:12:34, are carried over; the 0xab before them is dropped.
  EXPECT_EQ(SolicitedNodeAddr(a).String(), "ff02::1:ffcd:1234");
  EXPECT_TRUE(IsSolicitedNodeAddr(SolicitedNodeAddr(a)));
  EXPECT_FALSE(IsSolicitedNodeAddr(all));
  EXPECT_FALSE(ScopeForIPv6Address(AddrFrom4({1, 2, 3, 4})).second);
  EXPECT_EQ(ScopeForIPv6Address(ll).first, LinkLocalScope);
  EXPECT_EQ(ScopeForIPv6Address(a).first, GlobalScope);
  EXPECT_DEATH(SolicitedNodeAddr(AddrFrom4({1, 2, 3, 4})), "bad address length for address");
  EXPECT_TRUE(IsV4MappedAddress(V6({{10, 0xff}, {11, 0xff}, {12, 1}})));
  const uint8_t mac[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
  // The first MAC byte 0x52 becomes 0x50 by flipping bit 0x02, and ff:fe goes between the two
  // halves.
  EXPECT_EQ(LinkLocalAddr(LinkAddress(std::span<const uint8_t>(mac))).String(),
            "fe80::5054:ff:fe12:3456");
}

TEST(IPv6AddressTest, HeaderAndFragment) {
  std::vector<uint8_t> b(140);
  IPv6 ip(b);
  // Packs version 6, traffic class 0xb8 and flow label 0x12345 into the word 0x6b812345.
  ip.SetTOS(0xb8, 0x12345);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 4),
            (std::vector<uint8_t>{0x6b, 0x81, 0x23, 0x45}));
  ip.SetPayloadLength(100);
  // The 40-byte header plus 100 bytes of payload needs exactly 140 bytes, so 139 must fail.
  EXPECT_TRUE(ip.IsValid(140));
  EXPECT_FALSE(ip.IsValid(139));
  uint8_t f[8] = {};
  // The offset is in 8-byte units above three low bits, the lowest being the more flag: 185 * 8 +
  // 1 = 1481 = 0x05c9.
  EXPECT_EQ(SerializeIPv6FragmentExtHdr(17, 185, true, 0x01020304, f), 8);
  EXPECT_EQ(std::vector<uint8_t>(f, f + 8),
            (std::vector<uint8_t>{0x11, 0, 0x05, 0xc9, 1, 2, 3, 4}));
}

TEST(IPv6AddressTest, TemporaryAddresses) {
  uint8_t history[8];
  const uint8_t seed[4] = {1, 2, 3, 4};
  InitialTempIID(history, seed, 1);
  const std::vector<uint8_t> h0(history, history + 8);
  const Address stable = V6({{0, 0x20}, {1, 0x01}, {2, 0x0d}, {3, 0xb8}, {15, 7}});
  // Each call rewrites history in place, which is why the same stable address yields a different
  // temporary address next time.
  AddressWithPrefix t1 = GenerateTempIPv6SLAACAddr(history, stable);
  const std::vector<uint8_t> h1(history, history + 8);
  AddressWithPrefix t2 = GenerateTempIPv6SLAACAddr(history, stable);
  EXPECT_NE(h0, h1);
  EXPECT_NE(t1.address, t2.address);
  EXPECT_EQ(t1.prefix_len, 64);
  EXPECT_TRUE(std::equal(stable.AsSlice().begin(), stable.AsSlice().begin() + 8,
                         t1.address.AsSlice().begin()));
  std::vector<uint8_t> iid;
  const uint8_t key[3] = {9, 9, 9};
  // Equal inputs must reproduce the identifier, while changing just the fourth argument from 0 to
  // 1 must alter it.
  AppendOpaqueInterfaceIdentifier(&iid, AddressWithPrefix{stable, 64}.Subnet(), "eth0", 0, key);
  std::vector<uint8_t> again;
  AppendOpaqueInterfaceIdentifier(&again, AddressWithPrefix{stable, 64}.Subnet(), "eth0", 0, key);
  std::vector<uint8_t> other;
  AppendOpaqueInterfaceIdentifier(&other, AddressWithPrefix{stable, 64}.Subnet(), "eth0", 1, key);
  EXPECT_EQ(iid.size(), 8u);
  EXPECT_EQ(iid, again);
  EXPECT_NE(iid, other);
}

}  // namespace
}  // namespace pkg::tcpip::header
