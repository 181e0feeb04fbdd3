// The transport and checksummable header interfaces over real packets: which protocols they take,
// what their ports read, and that every rewrite through them leaves checksums that verify.
#include "pkg/tcpip/header/transport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/checksum.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/header/network.h"

namespace pkg::tcpip::header {
namespace {

// Documentation addresses, all different, so that moving either end to kNew4 really changes the
// sums.
const Address kSrc4 = AddrFrom4({192, 0, 2, 1});
const Address kDst4 = AddrFrom4({198, 51, 100, 7});
const Address kNew4 = AddrFrom4({203, 0, 113, 9});

// The transport header's offset of its checksum field and its fixed size.
size_t ChecksumOffset(TransportProtocolNumber p) {
  // ICMP is the fallback here, so an unknown protocol would also get offset 2.
  return p == TCPProtocolNumber ? 16 : p == UDPProtocolNumber ? 6 : 2;
}
// The TCP size is that of a header without options.
size_t HeaderSize(TransportProtocolNumber p) { return p == TCPProtocolNumber ? 20 : 8; }

// An IPv4 packet of `proto` with ports 1000 -> 2000 (ICMP: an echo request) and five bytes of
// payload, both checksums complete.
std::vector<uint8_t> Packet4(TransportProtocolNumber proto) {
  const size_t th = HeaderSize(proto);
  std::vector<uint8_t> b(20 + th + 5);
  // The payload is filled in first because the transport checksum covers it.
  for (size_t i = 0; i < 5; i++) b[20 + th + i] = static_cast<uint8_t>(0xa0 + i);
  std::span<uint8_t> t = std::span(b).subspan(20);
  if (proto == TCPProtocolNumber) {
    // The data offset has to be set, since Payload starts there. The checksum stays 0 for the sum
    // taken below.
    TCP(t).Encode({.SrcPort = 1000, .DstPort = 2000, .SeqNum = 7, .DataOffset = 20, .Flags = 0x18});
  } else if (proto == UDPProtocolNumber) {
    // UDP's length includes its own header: 8 + 5 = 13.
    UDP(t).Encode({.SrcPort = 1000, .DstPort = 2000, .Length = static_cast<uint16_t>(th + 5)});
  } else {
    t[0] = ICMPv4Echo;
    // A nonzero identifier sits where a careless port read could pick it up; the port test expects
    // 0 all the same.
    ICMPMessage(t).SetIdent(1000);
  }
  // ICMPv4 checksums leave out the pseudo-header, so the sum starts from 0.
  const uint16_t pseudo =
      proto == ICMPv4ProtocolNumber
          ? 0
          : PseudoHeaderChecksum(proto, kSrc4, kDst4, static_cast<uint16_t>(t.size()));
  // The sum runs while the checksum field is still 0, and its complement is stored. Adding
  // everything up again then gives 0xffff.
  checksum::Put(t.subspan(ChecksumOffset(proto), 2),
                static_cast<uint16_t>(~checksum::Checksum(t, pseudo)));
  IPv4 ip(std::span<uint8_t>(b).first(20));
  ip.Encode({.TotalLength = static_cast<uint16_t>(b.size()),
             .TTL = 64,
             .Protocol = static_cast<uint8_t>(proto),
             .SrcAddr = kSrc4,
             .DstAddr = kDst4});
  // Computed last, because it covers the fields that Encode has just written.
  ip.SetChecksum(static_cast<uint16_t>(~ip.CalculateChecksum()));
  return b;
}

// Both checksums verify from scratch.
void ExpectValid(std::vector<uint8_t>& b, TransportProtocolNumber proto) {
  IPv4 ip(std::span<uint8_t>(b).first(20));
  EXPECT_TRUE(ip.IsChecksumValid());
  std::span<uint8_t> t = std::span(b).subspan(20);
  // The addresses come from the packet itself, not from the constants, so a rewrite that changed
  // the IPv4 header but not the transport checksum would fail here.
  const uint16_t pseudo =
      proto == ICMPv4ProtocolNumber
          ? 0
          : PseudoHeaderChecksum(proto, ip.SourceAddress(), ip.DestinationAddress(),
                                 static_cast<uint16_t>(t.size()));
  EXPECT_EQ(checksum::Checksum(t, pseudo), 0xffff);
}

TEST(TransportTest, OfTakesTheFourTransportsAndChecksummableOnlyTCPAndUDP) {
  struct Case {
    TransportProtocolNumber proto;
    bool transport, checksummable;
    Transport::Kind kind;
  };
  const Case cases[] = {
      {TCPProtocolNumber, true, true, Transport::Kind::kTCP},
      {UDPProtocolNumber, true, true, Transport::Kind::kUDP},
      {ICMPv4ProtocolNumber, true, false, Transport::Kind::kICMPv4},
      {ICMPv6ProtocolNumber, true, false, Transport::Kind::kICMPv6},
      {47, false, false, Transport::Kind::kTCP},  // GRE
      {0, false, false, Transport::Kind::kTCP},
  };
  // Zeros are enough, because both Of functions choose by protocol number and do not read the
  // bytes. Twenty bytes cover the largest fixed header, TCP's.
  std::vector<uint8_t> b(20);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.proto));
    std::optional<Transport> t = Transport::Of(c.proto, b);
    EXPECT_EQ(t.has_value(), c.transport);
    // The kind is compared only when a header came back, so the kTCP in the last two rows is just
    // a filler.
    if (t) {
      EXPECT_EQ(t->kind(), c.kind);
    }
    EXPECT_EQ(ChecksummableTransport::Of(c.proto, b).has_value(), c.checksummable);
  }
}

TEST(TransportTest, PortsAndPayloadReadThroughTheInterface) {
  for (TransportProtocolNumber proto :
       {TCPProtocolNumber, UDPProtocolNumber, ICMPv4ProtocolNumber}) {
    SCOPED_TRACE(static_cast<int>(proto));
    std::vector<uint8_t> b = Packet4(proto);
    // A copy taken before any write, to show that setting ports on ICMP leaves each byte as it
    // was.
    const std::vector<uint8_t> before = b;
    // The view shares memory with `b`, so writes through it can be checked in the vector.
    Transport t = *Transport::Of(proto, std::span(b).subspan(20));
    const bool icmp = proto == ICMPv4ProtocolNumber;
    EXPECT_EQ(t.SourcePort(), icmp ? 0 : 1000);
    EXPECT_EQ(t.DestinationPort(), icmp ? 0 : 2000);
    ASSERT_EQ(t.Payload().size(), 5u);
    EXPECT_EQ(t.Payload()[0], 0xa0);
    // The expected checksum is read from the raw bytes, high byte first, so the accessor is not
    // tested against itself. For TCP that is byte 20 + 16 = 36.
    const size_t at = 20 + ChecksumOffset(proto);
    EXPECT_EQ(t.Checksum(), (b[at] << 8) | b[at + 1]);
    t.SetSourcePort(3000);
    t.SetDestinationPort(4000);
    if (icmp) {
      EXPECT_EQ(b, before);  // ICMP has no ports to write
    } else {
      EXPECT_EQ(t.SourcePort(), 3000);
      EXPECT_EQ(t.DestinationPort(), 4000);
    }
    // This breaks the packet's checksum on purpose and therefore comes after the comparison with
    // `before`.
    t.SetChecksum(0x1234);
    EXPECT_EQ(t.Checksum(), 0x1234);
  }
}

// Every rewrite through the checksummable interfaces keeps both checksums valid, as a NAT does:
// ports, then the address on the network header and in the pseudo-header.
TEST(TransportTest, RewritesKeepChecksumsValid) {
  struct Case {
    const char* name;
    TransportProtocolNumber proto;
    bool source;
    uint16_t port;
  };
  const Case cases[] = {
      {"TCP source", TCPProtocolNumber, true, 40000},
      {"TCP destination", TCPProtocolNumber, false, 1},
      {"UDP source", UDPProtocolNumber, true, 65535},
      {"UDP destination", UDPProtocolNumber, false, 53},
      {"TCP same port", TCPProtocolNumber, true, 1000},
  };
  // Each case changes one port and the address on the same side. The same-port case checks that
  // patching 1000 to 1000 does no harm to the checksum.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = Packet4(c.proto);
    ChecksummableTransport t = *ChecksummableTransport::Of(c.proto, std::span(b).subspan(20));
    std::optional<ChecksummableNetwork> net =
        ChecksummableNetwork::Of(Network::OfIPv4(std::span(b).first(20)));
    ASSERT_TRUE(net);
    // Must be read before the rewrite below, since the pseudo-header patch needs the address being
    // replaced.
    const Address old = c.source ? net->SourceAddress() : net->DestinationAddress();
    if (c.source) {
      t.SetSourcePortWithChecksumUpdate(c.port);
      net->SetSourceAddressWithChecksumUpdate(kNew4);
    } else {
      t.SetDestinationPortWithChecksumUpdate(c.port);
      net->SetDestinationAddressWithChecksumUpdate(kNew4);
    }
    // The address setter on `net` fixes the IPv4 header checksum only. The transport checksum
    // covers the same address through the pseudo-header and needs its own patch, with `full` set
    // because Packet4 stores complete, complemented checksums.
    t.UpdateChecksumPseudoHeaderAddress(old, kNew4, /*full=*/true);
    EXPECT_EQ(c.source ? t.SourcePort() : t.DestinationPort(), c.port);
    EXPECT_EQ(c.source ? net->SourceAddress() : net->DestinationAddress(), kNew4);
    ExpectValid(b, c.proto);
  }
}

TEST(TransportTest, OnlyIPv4IsAChecksummableNetwork) {
  // The bytes are all zero, version nibble included, so the answer rests on which Network factory
  // was used and not on the contents.
  std::vector<uint8_t> b(40);
  EXPECT_TRUE(ChecksummableNetwork::Of(Network::OfIPv4(std::span(b).first(20))).has_value());
  EXPECT_FALSE(ChecksummableNetwork::Of(Network::OfIPv6(b)).has_value());
}

}  // namespace
}  // namespace pkg::tcpip::header
