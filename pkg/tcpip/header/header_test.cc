/*
 * Checks header views over raw Ethernet, IPv4, IPv6, TCP, UDP and ICMP bytes, using buffers small
 * enough to verify by hand. A typical test wraps a vector in a view, writes fields through it,
 * then inspects the vector or the getters; both work because the view shares the vector's storage.
 * Checksum tests store a complemented sum, rewrite a port, address or identifier incrementally,
 * and compare with a full sum. Tables of cases cover the boundary values.
 */
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/checksum.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/header/icmp.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/header/udp.h"

namespace pkg::tcpip::header {
namespace {

LinkAddress Mac(std::vector<uint8_t> b) { return LinkAddress(std::span<const uint8_t>(b)); }

// A valid address has six bytes, is not all zero, and has the group bit (lowest bit of the first
// byte) clear: 0x01, 0x33 and 0xff have it set, 0x02 does not.
TEST(EthernetTest, MacFunctions) {
  struct Case {
    std::vector<uint8_t> mac;
    bool valid;
  } cases[] = {{{0, 0, 0, 0, 0, 0}, false},       {{1, 0, 0x5e, 0, 0, 1}, false},
               {{0x33, 0x33, 0, 0, 0, 1}, false}, {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, false},
               {{2, 0, 0, 0, 0, 1}, true},        {{2, 0, 0, 0, 1}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Mac(c.mac).String());
    EXPECT_EQ(IsValidUnicastEthernetAddress(Mac(c.mac)), c.valid);
  }
  uint8_t eui[8];
  // The conversion inserts ff:fe between the halves of the MAC and flips bit 0x02 of the first
  // byte, so 0x52 becomes 0x50.
  EthernetAdddressToModifiedEUI64IntoBuf(Mac({0x52, 0x54, 0, 0x12, 0x34, 0x56}), eui);
  EXPECT_EQ(std::vector<uint8_t>(eui, eui + 8),
            (std::vector<uint8_t>{0x50, 0x54, 0, 0xff, 0xfe, 0x12, 0x34, 0x56}));
  // Only the low 23 bits of the group are kept, so the second octet loses its top bit: 255 & 0x7f
  // = 0x7f.
  EXPECT_EQ(EthernetAddressFromMulticastIPv4Address(AddrFrom4({239, 255, 0, 1})).String(),
            "01:00:5e:7f:00:01");
  // The group is ff02::1:ff00:1. Its last four bytes follow 33:33; the 1 at index 11 lies outside
  // them and must not appear.
  std::array<uint8_t, 16> v6{0xff, 2};
  v6[11] = 1;
  v6[12] = 0xff;
  v6[15] = 1;
  EXPECT_EQ(EthernetAddressFromMulticastIPv6Address(AddrFrom16(v6)).String(), "33:33:ff:00:00:01");
  EXPECT_DEATH(EthernetAddressFromMulticastIPv4Address(Address()), "bad address length");
}

TEST(EthernetTest, EncodeWithEmptySourceKeepsBytes) {
  // The 0xaa fill makes untouched bytes recognisable: the source field, bytes 6 to 11, must
  // survive an empty source address.
  std::vector<uint8_t> f(14, 0xaa);
  Ethernet(f).Encode(LinkAddress(), Mac({2, 0, 0, 0, 0, 1}), IPv6ProtocolNumber);
  EXPECT_EQ(Ethernet(f).Type(), IPv6ProtocolNumber);
  EXPECT_EQ(f[6], 0xaa);
  EXPECT_EQ(Ethernet(f).DestinationAddress().String(), "02:00:00:00:00:01");
}

TEST(IPv4Test, Validity) {
  struct Case {
    const char* name;
    uint8_t b0;
    uint16_t total;
    size_t size;
    bool valid;
  } cases[] = {{"minimal", 0x45, 20, 20, true},       {"ihl 16", 0x44, 20, 20, false},
               {"version 6", 0x65, 20, 20, false},    {"total 19", 0x45, 19, 20, false},
               {"short packet", 0x45, 40, 30, false}, {"ihl past bytes", 0x4f, 60, 20, false}};
  // Each row after the first breaks one rule. The low nibble of b0 counts 32-bit words, so 0x44
  // claims 16 bytes, under the minimum of 20, and 0x4f claims 60, past the 20 present. The total
  // length must cover the header and fit the packet.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b(c.size);
    b[0] = c.b0;
    b[2] = static_cast<uint8_t>(c.total >> 8);
    b[3] = static_cast<uint8_t>(c.total);
    EXPECT_EQ(IPv4(b).IsValid(c.size), c.valid);
  }
  std::vector<uint8_t> tiny(3, 0x45);
  EXPECT_FALSE(IPv4(tiny).IsValid(3));
  EXPECT_EQ(IPv4(tiny).SourceAddress().Len(), 4);
}

TEST(IPv4Test, FieldsAndEncode) {
  std::vector<uint8_t> b(24);
  IPv4 ip(b);
  // Three flag bits share these bytes with a 13-bit offset in 8-byte units: 0x2001 means more
  // fragments at offset 1 * 8 = 8, and 0x4000 >> 13 gives flags 2.
  b[6] = 0x20;
  b[7] = 0x01;
  EXPECT_EQ(ip.FragmentOffset(), 8);
  EXPECT_TRUE(ip.More());
  b[6] = 0x40;
  b[7] = 0;
  EXPECT_EQ(ip.Flags(), 2);
  // The length is stored as 24 / 4 = 6 beside version 4. Four bits reach at most 15 * 4 = 60, so
  // 64 aborts.
  ip.SetHeaderLength(24);
  EXPECT_EQ(b[0], 0x46);
  EXPECT_DEATH(ip.SetHeaderLength(64), "got IPv4 Header size = 64, want <= 60");
  const uint8_t ra[4] = {0x94, 0x04, 0, 0};
  ip.Encode({.TOS = 0x10,
             .TotalLength = 24,
             .ID = 7,
             .Flags = IPv4FlagDontFragment,
             .TTL = 64,
             .Protocol = 1,
             .SrcAddr = AddrFrom4({192, 0, 2, 1}),
             .DstAddr = AddrFrom4({198, 51, 100, 2}),
             .Options = ra});
  ip.SetChecksum(static_cast<uint16_t>(~ip.CalculateChecksum()));
  EXPECT_TRUE(ip.IsValid(b.size()));
  EXPECT_TRUE(ip.IsChecksumValid());
  EXPECT_EQ(ip.HeaderLength(), 24);
  EXPECT_EQ(ip.DestinationAddress().String(), "198.51.100.2");
  // An incremental address rewrite keeps the checksum valid.
  ip.SetSourceAddressWithChecksumUpdate(AddrFrom4({203, 0, 113, 9}));
  EXPECT_TRUE(ip.IsChecksumValid());
  EXPECT_EQ(ip.SourceAddress().String(), "203.0.113.9");
}

TEST(IPv4Test, OptionIterator) {
  struct Case {
    const char* name;
    std::vector<uint8_t> opts;
    int options_before_problem;
    int problem_pointer;  // -1: none
  } cases[] = {
      {"nop nop end end", {1, 1, 0, 0}, 4, -1},
      {"record route length 2", {7, 2, 0, 0}, 0, 21},
      {"length past end", {1, 7, 9, 4}, 1, 21},
      {"lone type byte", {1, 1, 1, 7}, 3, 23},
      {"router alert length 5", {148, 5, 0, 0, 0}, 0, 21},
      {"router alert", {148, 4, 0, 0}, 1, -1},
      {"timestamp", {68, 8, 5, 1, 0, 0, 0, 0}, 1, -1},
      {"length 1", {9, 1}, 0, 20},
  };
  // Pointers count from the start of the IPv4 header, so option byte i is 20 + i. A wrong length
  // for a known option points at the length byte (record route: 21). A length below 2 or past the
  // end, or a missing length byte, points at the type byte (lone 7 at index 3: 23).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> o = c.opts;
    IPv4OptionIterator it = IPv4Options(o).MakeIterator();
    int n = 0;
    int pointer = -1;
    // A problem ends the walk before n is incremented. End-of-list bytes are delivered like other
    // options, so 1, 1, 0, 0 counts 4.
    for (;;) {
      IPv4OptionNext next = it.Next();
      if (next.problem) {
        pointer = next.problem->Pointer;
        EXPECT_TRUE(next.problem->NeedICMP);
        break;
      }
      if (next.done) break;
      n++;
    }
    EXPECT_EQ(n, c.options_before_problem);
    EXPECT_EQ(pointer, c.problem_pointer);
  }
}

TEST(IPv6Test, FieldsAndValidity) {
  std::vector<uint8_t> b(48);
  IPv6 ip(b);
  std::array<uint8_t, 16> s{0x20, 0x01, 0x0d, 0xb8};
  s[15] = 1;
  // Version, traffic class and flow label cross byte boundaries: 6, 0xb8 and 0x12345 pack to 6b 81
  // 23 45.
  ip.Encode({.TrafficClass = 0xb8,
             .FlowLabel = 0x12345,
             .PayloadLength = 8,
             .TransportProtocol = 17,
             .HopLimit = 64,
             .SrcAddr = AddrFrom16(s),
             .DstAddr = AddrFrom16(s)});
  EXPECT_TRUE(ip.IsValid(b.size()));
  EXPECT_FALSE(ip.IsValid(47));
  EXPECT_EQ(ip.TrafficClass(), 0xb8);
  EXPECT_EQ(ip.FlowLabel(), 0x12345u);
  EXPECT_EQ(ip.SourceAddress().String(), "2001:db8::1");
  EXPECT_EQ(ip.Payload().size(), 8u);
}

TEST(TCPTest, ValidAndOptions) {
  std::vector<uint8_t> seg(20);
  TCP tcp(seg);
  struct Case {
    uint8_t off;
    size_t bytes;
    bool ok;
  } cases[] = {{0x40, 20, false}, {0x50, 20, true}, {0x60, 20, false}};
  // The upper nibble of byte 12 counts 32-bit words: 4 gives 16, below the 20-byte minimum, and 6
  // gives 24, more than the 20 available.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.off);
    seg[12] = c.off;
    EXPECT_EQ(TCPValid(tcp, 0, 0, Address(), Address(), true, c.bytes).ok, c.ok);
  }
  // Out-of-range values are adjusted, not rejected: MSS 10 rises to 48 and window scale 20 drops
  // to 14. With false passed, as for a SYN without ACK, the timestamp echo 2 is reported as 0.
  const uint8_t syn[] = {2, 4, 0, 10, 1, 3, 3, 20, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  TCPSynOptions so = ParseSynOptions(syn, false);
  EXPECT_EQ(so.MSS, 48);
  EXPECT_EQ(so.WS, 14);
  EXPECT_TRUE(so.SACKPermitted);
  EXPECT_TRUE(so.TS);
  EXPECT_EQ(so.TSVal, 1u);
  EXPECT_EQ(so.TSEcr, 0u);
  const uint8_t trunc[] = {2, 4, 5};
  EXPECT_EQ(ParseSynOptions(trunc, true).MSS, 536);
  // Length 18 is 2 bytes of kind and length plus two 8-byte blocks. The length 11 further down
  // leaves 9, not a multiple of 8, so that option yields no blocks.
  const uint8_t sack[] = {1, 1, 5, 18, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4};
  TCPOptions o = ParseTCPOptions(sack);
  EXPECT_EQ(o.SACKBlocks, (std::vector<SACKBlock>{{1, 2}, {3, 4}}));
  const uint8_t bad_sack[] = {5, 11, 0, 0, 0, 1, 0, 0, 0, 2, 0};
  EXPECT_TRUE(ParseTCPOptions(bad_sack).SACKBlocks.empty());

  // Blocks that do not fit are dropped. At most four are written, 2 + 4 * 8 = 34; in 20 bytes two
  // fit, 2 + 2 * 8 = 18, since a third would need 26.
  std::vector<SACKBlock> blocks(6, {1, 2});
  std::vector<uint8_t> room(40);
  EXPECT_EQ(EncodeSACKBlocks(blocks, room), 34);
  blocks.resize(5);
  EXPECT_EQ(EncodeSACKBlocks(blocks, std::span(room).first(20)), 18);
  EXPECT_EQ(TCPFlagsString(0xff), "FSRPAUEC");
  EXPECT_EQ(TCPFlagsString(0), "        ");
}

TEST(TCPTest, ChecksumAndPortRewrite) {
  std::vector<uint8_t> seg(24);
  TCP tcp(seg);
  tcp.Encode({.SrcPort = 1234,
              .DstPort = 80,
              .SeqNum = 1,
              .DataOffset = 20,
              .Flags = TCPFlagSyn,
              .WindowSize = 100});
  seg[20] = 'a';
  seg[21] = 'b';
  seg[22] = 'c';
  const Address src = AddrFrom4({192, 0, 2, 1}), dst = AddrFrom4({198, 51, 100, 2});
  const uint16_t psum = checksum::Checksum(std::span(seg).subspan(20), 0);
  uint16_t x = PseudoHeaderChecksum(TCPProtocolNumber, src, dst, 24);
  tcp.SetChecksum(static_cast<uint16_t>(~tcp.CalculateChecksum(checksum::Combine(x, psum))));
  EXPECT_TRUE(tcp.IsChecksumValid(src, dst, psum, 4));
  tcp.SetDestinationPortWithChecksumUpdate(8080);
  EXPECT_TRUE(tcp.IsChecksumValid(src, dst, psum, 4));
  // The mismatch needs a new address, since swapping src and dst would leave the sum unchanged.
  EXPECT_FALSE(tcp.IsChecksumValid(dst, AddrFrom4({1, 2, 3, 4}), psum, 4));
  // The pseudo-header sum does not depend on the order of the addresses.
  EXPECT_EQ(PseudoHeaderChecksum(6, src, dst, 24), PseudoHeaderChecksum(6, dst, src, 24));
}

TEST(UDPTest, ValidityAndRewrites) {
  std::vector<uint8_t> d(12);
  UDP udp(d);
  udp.Encode({.SrcPort = 53, .DstPort = 5353, .Length = 12});
  const Address src = AddrFrom4({192, 0, 2, 1}), dst = AddrFrom4({192, 0, 2, 2});
  int sums = 0;
  // Counting calls shows whether UDPValid asks for the payload sum, which it can avoid when the
  // length is wrong or an IPv4 checksum of 0 means none was sent.
  auto sum = [&] {
    sums++;
    return checksum::Checksum(udp.Payload(), 0);
  };
  struct Case {
    const char* name;
    uint16_t length;
    NetworkProtocolNumber net;
    bool length_valid;
    bool csum_valid;
  } cases[] = {{"v4 zero checksum", 12, 0x800, true, true},
               {"v6 zero checksum is checked", 12, 0x86dd, true, false},
               {"length 7", 7, 0x800, false, false},
               {"length payload+9", 13, 0x800, false, false}};
  // The rows rely on the checksum field still being 0. The length may be neither below the 8-byte
  // header nor above 8 + 4 = 12, so 7 and 13 fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    udp.SetLength(c.length);
    UDPValidResult r = UDPValid(udp, sum, 4, c.net, src, dst, false);
    EXPECT_EQ(r.length_valid, c.length_valid);
    EXPECT_EQ(r.csum_valid, c.csum_valid);
  }
  EXPECT_EQ(sums, 1);  // only the IPv6 row needed the payload sum
  // Undoes the 13 left by the last row, because the checksum covers the length field.
  udp.SetLength(12);
  udp.SetChecksum(static_cast<uint16_t>(~udp.CalculateChecksum(
      checksum::Combine(sum(), PseudoHeaderChecksum(UDPProtocolNumber, src, dst, 12)))));
  EXPECT_TRUE(UDPValid(udp, sum, 4, 0x86dd, src, dst, false).csum_valid);
  udp.SetSourcePortWithChecksumUpdate(40000);
  const Address nat = AddrFrom4({203, 0, 113, 5});
  // With true the field is patched as a complete, complemented checksum. The patch starts from the
  // stored value, so it builds on the port rewrite.
  udp.UpdateChecksumPseudoHeaderAddress(src, nat, true);
  EXPECT_TRUE(udp.IsChecksumValid(nat, dst, sum()));
}

TEST(TCPTest, AcceptableWindow) {
  const uint32_t r = 0xfffffff0;  // the window wraps around zero
  struct Case {
    uint32_t seq, len, acc;
    bool ok;
  } cases[] = {{r, 0, r, true},           {r + 1, 0, r, false},       {r, 1, r, false},
               {r + 10, 0, r + 10, true}, {r + 11, 0, r + 10, false}, {r - 5, 10, r + 10, true},
               {r - 5, 5, r + 10, false}, {r + 10, 5, r + 10, true}};
  // With acc equal to r the window is closed, and only an empty segment at r passes. With acc at r
  // + 10, an empty segment may sit on that edge but not beyond it. Data must end past r, so the 5
  // bytes from r - 5 fail, while data starting exactly at the edge still passes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seq - r);
    EXPECT_EQ(Acceptable(c.seq, c.len, r, c.acc), c.ok);
  }
}

TEST(TCPTest, EncodePartialAndPseudoHeaderUpdate) {
  std::vector<uint8_t> seg(24);
  TCP tcp(seg);
  tcp.Encode({.SrcPort = 1, .DstPort = 2, .DataOffset = 20});
  seg[20] = 'x';
  const Address src = AddrFrom4({192, 0, 2, 1}), dst = AddrFrom4({198, 51, 100, 2});
  // Partial sum: pseudo-header without length, plus every byte EncodePartial does not write.
  checksum::Checksumer c;
  c.Add(src.AsSlice());
  c.Add(dst.AsSlice());
  const uint8_t proto[2] = {0, 6};
  c.Add(proto, 2);
  c.Add(std::span(seg).first(4));
  // Byte 12, the data offset, is summed here, but its partner, the flags byte, is left to
  // EncodePartial. The zero added next takes that byte's place; without it the bytes from 18 on
  // would land in the wrong half of their 16-bit words.
  c.Add(std::span(seg).subspan(12, 1));
  const uint8_t zero = 0;
  c.Add(&zero, 1);
  c.Add(std::span(seg).subspan(18));
  tcp.EncodePartial(c.Checksum(), 24, 100, 200, TCPFlagAck, 1000);
  const uint16_t psum = checksum::Checksum(tcp.Payload(), 0);
  EXPECT_TRUE(tcp.IsChecksumValid(src, dst, psum, 4));
  EXPECT_EQ(tcp.SequenceNumber(), 100u);
  // Offload form: the field holds only the pseudo-header sum.
  tcp.SetChecksum(PseudoHeaderChecksum(6, src, dst, 24));
  const Address nat = AddrFrom4({203, 0, 113, 5});
  // With false the field is patched as a plain sum, not complemented, so it must equal a fresh
  // pseudo-header sum for the new address.
  tcp.UpdateChecksumPseudoHeaderAddress(src, nat, false);
  EXPECT_EQ(tcp.Checksum(), PseudoHeaderChecksum(6, nat, dst, 24));
}

TEST(ICMPTest, EchoChecksumAndIdentRewrite) {
  std::vector<uint8_t> m(12);
  ICMPv4 icmp(m);
  icmp.SetType(ICMPv4Echo);
  icmp.SetIdent(0x1234);
  icmp.SetSequence(1);
  m[8] = 'p';
  const uint16_t psum = checksum::Checksum(icmp.Payload(), 0);
  // ICMPv4Checksum skips the checksum field. Once the complement is stored there, summing all 12
  // bytes gives 0xffff.
  icmp.SetChecksum(static_cast<uint16_t>(~ICMPv4Checksum(icmp, psum)));
  EXPECT_EQ(checksum::Checksum(m, 0), 0xffff);
  icmp.SetIdentWithChecksumUpdate(0xbeef);
  EXPECT_EQ(checksum::Checksum(m, 0), 0xffff);
  EXPECT_EQ(icmp.Ident(), 0xbeef);
}

// Each accessor reads and writes the bytes of its field alone, big-endian.
TEST(ICMPTest, FieldsSitAtTheirOffsets) {
  struct Case {
    const char* name;
    size_t off, width;
    std::function<void(std::span<uint8_t>)> set;
    std::function<uint32_t(std::span<uint8_t>)> get;
  };
  const Case cases[] = {
      {"v4 pointer", 4, 1, [](auto b) { ICMPv4(b).SetPointer(0xa1); },
       [](auto b) { return ICMPv4(b).Pointer(); }},
      {"v4 mtu", 6, 2, [](auto b) { ICMPv4(b).SetMTU(0xa1b2); },
       [](auto b) { return ICMPv4(b).MTU(); }},
      {"v4 ident", 4, 2, [](auto b) { ICMPv4(b).SetIdent(0xa1b2); },
       [](auto b) { return ICMPv4(b).Ident(); }},
      {"v4 sequence", 6, 2, [](auto b) { ICMPv4(b).SetSequence(0xa1b2); },
       [](auto b) { return ICMPv4(b).Sequence(); }},
      {"v6 type-specific", 4, 4, [](auto b) { ICMPv6(b).SetTypeSpecific(0xa1b2c3d4); },
       [](auto b) { return ICMPv6(b).TypeSpecific(); }},
      {"v6 mtu", 4, 4, [](auto b) { ICMPv6(b).SetMTU(0xa1b2c3d4); },
       [](auto b) { return ICMPv6(b).MTU(); }},
      {"v6 ident", 4, 2, [](auto b) { ICMPv6(b).SetIdent(0xa1b2); },
       [](auto b) { return ICMPv6(b).Ident(); }},
  };
  // Setters write a prefix of this pattern, so each byte shows position and order. For "v4 mtu"
  // byte 6 must be 0xa1, byte 7 0xb2 and the rest 0.
  const uint8_t want[] = {0xa1, 0xb2, 0xc3, 0xd4};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> m(12, 0);
    c.set(m);
    for (size_t i = 0; i < m.size(); i++) {
      const bool in = i >= c.off && i < c.off + c.width;
      EXPECT_EQ(m[i], in ? want[i - c.off] : 0) << "byte " << i;
    }
    const uint32_t v = c.width == 1 ? 0xa1 : c.width == 2 ? 0xa1b2 : 0xa1b2c3d4;
    EXPECT_EQ(c.get(m), v);
  }
  std::vector<uint8_t> m8(8, 0), m4(4, 0);
  EXPECT_TRUE(ICMPv4(m8).Payload().empty());
  EXPECT_TRUE(ICMPv6(m8).Payload().empty());
  EXPECT_EQ(ICMPv6(m8).MessageBody().size(), 4u);
  EXPECT_TRUE(ICMPv6(m4).MessageBody().empty());
  // No ports: reads 0, writes nothing.
  std::vector<uint8_t> e = {8, 0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};
  const std::vector<uint8_t> before = e;
  ICMPv4(e).SetSourcePort(99);
  ICMPv6(e).SetDestinationPort(99);
  EXPECT_EQ(e, before);
  EXPECT_EQ(ICMPv4(e).SourcePort(), 0);
  EXPECT_EQ(ICMPv6(e).DestinationPort(), 0);
}

TEST(ICMPTest, IsErrorType) {
  const std::pair<ICMPv6Type, bool> cases[] = {
      {0, true},    {1, true},    {2, true},
      {3, true},    {4, true},    {127, true},
      {128, false}, {129, false}, {ICMPv6NeighborSolicit, false},
      {255, false}};
  // 127 and 128 straddle the boundary. The int conversion keeps the 8-bit type from printing as a
  // character.
  for (auto [t, want] : cases) EXPECT_EQ(IsErrorType(t), want) << int{t};
}

// The checksum ignores what its field holds; the identifier rewrite and the pseudo-header
// address update leave a message whose full checksum verifies, as a recomputation would.
TEST(ICMPTest, ChecksumUpdatesMatchARecomputation) {
  const Address src = AddrFrom16({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const Address dst = AddrFrom16({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  const Address nat = AddrFrom16(
      {0xfd, 0x07, 0xb5, 0x1a, 0xcc, 0x66, 0, 0, 0xa6, 0x17, 0xdb, 0x5e, 0xab, 0x7e, 0x9d, 0x1f});
  // The 0xdead sits in the checksum field to disturb a sum that includes it. The 3 payload bytes
  // match the length passed in full6.
  std::vector<uint8_t> m = {ICMPv6EchoRequest, 0, 0xde, 0xad, 0x12, 0x34, 0, 7, 'a', 'b', 'c'};
  ICMPv6 icmp(m);
  const uint16_t psum = checksum::Checksum(icmp.Payload(), 0);
  const auto full6 = [&](const Address& s, const Address& d) {
    return static_cast<uint16_t>(~ICMPv6Checksum(icmp, s, d, psum, 3));
  };
  const uint16_t c1 = full6(src, dst);
  icmp.SetChecksum(0);
  EXPECT_EQ(full6(src, dst), c1) << "the field entered the sum";
  icmp.SetChecksum(c1);
  // The chain covers a change, a rewrite to the same address and the way back. It ends at src,
  // which the identifier loop relies on.
  for (const auto& [from, to] : {std::pair{src, nat}, std::pair{nat, nat}, std::pair{nat, src}}) {
    icmp.UpdateChecksumPseudoHeaderAddress(from, to);
    EXPECT_EQ(icmp.Checksum(), full6(to, dst));
  }
  // 0x1234 is already stored, so the first patch must change nothing. 0 and 0xffff are the two
  // ones' complement forms of zero, a delicate case for incremental updates.
  for (uint16_t id : {uint16_t{0x1234}, uint16_t{0}, uint16_t{0xffff}, uint16_t{0x8000}}) {
    icmp.SetIdentWithChecksumUpdate(id);
    EXPECT_EQ(icmp.Ident(), id);
    EXPECT_EQ(icmp.Checksum(), full6(src, dst)) << id;
  }
  std::vector<uint8_t> v4 = {ICMPv4Echo, 0, 0xff, 0xff, 1, 2, 3, 4, 'x'};
  ICMPv4 i4(v4);
  const uint16_t s4 = ICMPv4Checksum(i4, checksum::Checksum(i4.Payload(), 0));
  i4.SetChecksum(0x1111);
  EXPECT_EQ(ICMPv4Checksum(i4, checksum::Checksum(i4.Payload(), 0)), s4);
  i4.SetChecksum(static_cast<uint16_t>(~s4));
  // The payload starts at even offset 8, so adding its separate sum agrees with summing the
  // message in one pass, even with an odd last byte.
  EXPECT_EQ(checksum::Checksum(v4, 0), 0xffff);
}

}  // namespace
}  // namespace pkg::tcpip::header
