/*
 * Checks the virtio-net header that BuildTxHeader derives from an outgoing packet, and the
 * checksum seed that goes with it. Build turns a Shape into a packet with headers and offload
 * options, and the tests pass that to BuildTxHeader with a 14-byte link header. One test compares
 * the encoded header byte for byte with a table, another plays both kernel and receiver to show
 * that the seed leads to a valid checksum, and the last expects an unknown segmentation kind to
 * end the process.
 */
#include "vodu/vnet/dglink/virtio_net_hdr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/header/udp.h"

namespace vodu::vnet::dglink {
namespace {

namespace tcpip = pkg::tcpip;
namespace stack = pkg::tcpip::stack;
namespace header = pkg::tcpip::header;

enum class Net { kIPv4, kIPv4Fragment, kIPv6, kIPv6ExtHeader, kARP };

struct Shape {
  Net net = Net::kIPv4;
  uint8_t proto = 6;  // transport protocol (IP only)
  int payload = 100;
  stack::GSO gso;
};

const tcpip::Address kSrc4 = tcpip::AddrFrom4({198, 19, 248, 1});
const tcpip::Address kDst4 = tcpip::AddrFrom4({198, 19, 248, 2});
const tcpip::Address kSrc6 =
    tcpip::AddrFrom16({0xfd, 0x07, 0xb5, 0x1a, 0xcc, 0x66, 0, 0xf0, 0, 0, 0, 0, 0, 0, 0, 1});
const tcpip::Address kDst6 =
    tcpip::AddrFrom16({0xfd, 0x07, 0xb5, 0x1a, 0xcc, 0x66, 0, 0xf0, 0, 0, 0, 0, 0, 0, 0, 2});

int TransportSize(const Shape& s) {
  if (s.net == Net::kARP) return 0;
  return s.proto == 6 ? 20 : s.proto == 17 ? 8 : 8;  // ICMP: an 8-byte echo header
}
int NetworkSize(const Shape& s) {
  switch (s.net) {
    case Net::kIPv4:
    case Net::kIPv4Fragment:
      return 20;
    case Net::kIPv6:
      return 40;
    case Net::kIPv6ExtHeader:
      // The fixed 40-byte header plus one 8-byte extension header.
      return 48;
    case Net::kARP:
      return 28;
  }
  return 0;
}

// An outgoing packet as the stack hands it to the link: headers pushed back to front (the
// transport checksum left at 0, as the stack leaves it under offload), then the link header.
stack::PacketBuffer* Build(const Shape& s) {
  std::vector<uint8_t> data(static_cast<size_t>(s.payload));
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + 1);
  const int th = TransportSize(s), nh = NetworkSize(s);
  stack::PacketBuffer* pkt = stack::NewPacketBuffer(
      {.ReserveHeaderBytes = 14 + nh + th, .Payload = pkg::buffer::Buffer::MakeWithData(data)});
  // Length from the transport header on, as the UDP and IP length fields need it; the largest
  // shape, 20 + 65000, still fits 16 bits.
  const int l4 = th + s.payload;
  if (th > 0) {
    auto t = pkt->TransportHeader().Push(th);
    if (s.proto == 6) {
      header::TCP(t).Encode({.SrcPort = 7,
                             .DstPort = 40000,
                             .SeqNum = 1,
                             .AckNum = 2,
                             .DataOffset = 20,
                             .Flags = header::TCPFlagAck,
                             .WindowSize = 1000});
    } else if (s.proto == 17) {
      header::UDP(t).Encode({53, 40000, static_cast<uint16_t>(l4), 0});
    } else {
      t[0] = 8;  // echo request
    }
  }
  auto n = pkt->NetworkHeader().Push(nh);
  switch (s.net) {
    case Net::kIPv4:
    case Net::kIPv4Fragment:
      header::IPv4(n).Encode({.TotalLength = static_cast<uint16_t>(20 + l4),
                              .ID = 1,
                              .Flags = static_cast<uint8_t>(s.net == Net::kIPv4Fragment ? 1 : 0),
                              .TTL = 64,
                              .Protocol = s.proto,
                              .SrcAddr = kSrc4,
                              .DstAddr = kDst4});
      pkt->NetworkProtocolNumber = header::IPv4ProtocolNumber;
      break;
    case Net::kIPv6:
    case Net::kIPv6ExtHeader:
      // The payload length counts the extension header too: with 8 bytes of UDP and 100 of data it
      // is 8 + 108 = 116. Next header 0 means hop-by-hop options, so the real protocol moves into
      // the first byte of that header.
      header::IPv6(n.first(40))
          .Encode({.PayloadLength = static_cast<uint16_t>(nh - 40 + l4),
                   .TransportProtocol = static_cast<uint8_t>(s.net == Net::kIPv6 ? s.proto : 0),
                   .HopLimit = 64,
                   .SrcAddr = kSrc6,
                   .DstAddr = kDst6});
      if (s.net == Net::kIPv6ExtHeader) n[40] = s.proto;  // a hop-by-hop header in front
      pkt->NetworkProtocolNumber = header::IPv6ProtocolNumber;
      break;
    case Net::kARP:
      pkt->NetworkProtocolNumber = header::ARPProtocolNumber;
      break;
  }
  // Set from the shape even where the headers say otherwise: a fragment and a packet behind an
  // extension header still carry 17 here, so the zero header the table expects for them cannot
  // follow from this number alone.
  pkt->TransportProtocolNumber = s.proto;
  pkt->GSOOptions = s.gso;
  header::Ethernet(pkt->LinkHeader().Push(14))
      .Encode(tcpip::LinkAddress(std::string("\xda\x9b\xd0\x54\xe1\x01", 6)),
              tcpip::LinkAddress(std::string("\xda\x9b\xd0\x54\xe0\x01", 6)),
              pkt->NetworkProtocolNumber);
  return pkt;
}

std::string Hex(std::span<const uint8_t> b) {
  std::string out;
  char buf[4];
  for (uint8_t c : b) {
    std::snprintf(buf, sizeof buf, "%s%02x", out.empty() ? "" : " ", c);
    out += buf;
  }
  return out;
}

const stack::GSO kTCPv4{.Type = stack::GSOType::kGSOTCPv4,
                        .NeedsCsum = true,
                        .CsumOffset = 16,
                        .MSS = 1460,
                        .L3HdrLen = 20};
const stack::GSO kTCPv6{.Type = stack::GSOType::kGSOTCPv6,
                        .NeedsCsum = true,
                        .CsumOffset = 16,
                        .MSS = 1440,
                        .L3HdrLen = 40};

TEST(VirtioNetHdrTest, HeaderTable) {
  struct Case {
    const char* name;
    Shape shape;
    bool fill;
    // Flags, segmentation type, then four little-endian 16-bit fields: header length, segment
    // size, checksum start and checksum offset. In the first row 36 00 is 54 = 14 + 20 + 20, b4 05
    // is 1460, 22 00 is 34, where TCP begins, and 10 00 is 16.
    const char* bytes;
    // Where in the frame the link must write its seed, or -1 for nowhere. For TCP over IPv4 that
    // is 34 + 16 = 50, for UDP over IPv6 54 + 6 = 60.
    int csum_field;
  };
  stack::GSO v4_no_csum = kTCPv4;
  // Segmentation is still asked for, but the stack supplies no pseudo-header sum: with fill the
  // link has to seed offset 50 itself, without it the checksum fields stay zero.
  v4_no_csum.NeedsCsum = false;
  const Case cases[] = {
      // A segmentation request of the stack's own, which put the pseudo-header sum in place.
      {"TCP/IPv4 2000 bytes, MSS 1460",
       {Net::kIPv4, 6, 2000, kTCPv4},
       true,
       "03 01 36 00 b4 05 22 00 10 00",
       -1},
      {"TCP/IPv4 within one segment",
       {Net::kIPv4, 6, 1460, kTCPv4},
       true,
       "03 00 36 00 00 00 22 00 10 00",
       -1},
      {"TCP/IPv6 3000 bytes, MSS 1440",
       {Net::kIPv6, 6, 3000, kTCPv6},
       true,
       "03 04 4a 00 a0 05 36 00 10 00",
       -1},
      // No request for a checksum: the link asks the peer itself.
      {"TCP/IPv4 request without checksum",
       {Net::kIPv4, 6, 2000, v4_no_csum},
       true,
       "03 01 36 00 b4 05 22 00 10 00",
       50},
      {"TCP/IPv4 request without checksum, no offload",
       {Net::kIPv4, 6, 2000, v4_no_csum},
       false,
       "00 01 36 00 b4 05 00 00 00 00",
       -1},
      {"TCP/IPv4", {Net::kIPv4, 6, 100, {}}, true, "03 00 00 00 00 00 22 00 10 00", 50},
      {"TCP/IPv6", {Net::kIPv6, 6, 1001, {}}, true, "03 00 00 00 00 00 36 00 10 00", 70},
      {"UDP/IPv4", {Net::kIPv4, 17, 1001, {}}, true, "03 00 00 00 00 00 22 00 06 00", 40},
      {"UDP/IPv6", {Net::kIPv6, 17, 65000, {}}, true, "03 00 00 00 00 00 36 00 06 00", 60},
      {"UDP/IPv4, no offload",
       {Net::kIPv4, 17, 100, {}},
       false,
       "00 00 00 00 00 00 00 00 00 00",
       -1},
      {"UDP/IPv4 fragment",
       {Net::kIPv4Fragment, 17, 100, {}},
       true,
       "00 00 00 00 00 00 00 00 00 00",
       -1},
      {"UDP/IPv6 behind an extension header",
       {Net::kIPv6ExtHeader, 17, 100, {}},
       true,
       "00 00 00 00 00 00 00 00 00 00",
       -1},
      {"ICMPv4", {Net::kIPv4, 1, 56, {}}, true, "00 00 00 00 00 00 00 00 00 00", -1},
      {"ARP", {Net::kARP, 0, 0, {}}, true, "00 00 00 00 00 00 00 00 00 00", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stack::PacketBuffer* pkt = Build(c.shape);
    const TxHeader tx = BuildTxHeader(pkt, 14, c.fill);
    uint8_t b[kVirtioNetHdrSize];
    tx.hdr.Encode(b);
    EXPECT_EQ(Hex(b), c.bytes);
    EXPECT_EQ(tx.csum_field, c.csum_field);
    pkt->DecRef();
  }
}

// The one's-complement sum of `b` (not folded to 16 bits until the end), independent of the
// stack's own checksum code.
uint32_t Sum(std::span<const uint8_t> b, uint32_t acc = 0) {
  // Words are read high byte first, as on the wire. No carry is lost in 32 bits: 65020 bytes are
  // 32510 words, at most about 2.13 billion in sum. Calls chain through acc as long as each piece
  // but the last has an even length.
  for (size_t i = 0; i + 1 < b.size(); i += 2) acc += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  if (b.size() % 2 == 1) acc += static_cast<uint32_t>(b.back() << 8);
  return acc;
}
// One pass may leave a new carry, hence the loop: 0x1ffff becomes 0x10000 and then 1.
uint16_t Fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

// What the peer's kernel does with a frame whose header says needs-checksum, and then whether
// the transport checksum is right by RFC 793/768: the frame goes out with the link's seed in the
// checksum field, the kernel sums from csum_start to the end and stores the complement.
TEST(VirtioNetHdrTest, FilledChecksumIsCompletedIntoTheRightOne) {
  // Odd sizes exercise the padded last byte, 0 a segment that is only a header, 65000 the long
  // sum.
  const Shape shapes[] = {
      {Net::kIPv4, 6, 1000, {}}, {Net::kIPv4, 6, 1001, {}}, {Net::kIPv6, 6, 65000, {}},
      {Net::kIPv4, 17, 0, {}},   {Net::kIPv4, 17, 333, {}}, {Net::kIPv6, 17, 1472, {}},
      {Net::kIPv6, 17, 1, {}},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(std::to_string(static_cast<int>(s.net)) + "/" + std::to_string(s.proto) + "/" +
                 std::to_string(s.payload));
    stack::PacketBuffer* pkt = Build(s);
    const TxHeader tx = BuildTxHeader(pkt, 14, true);
    // Stops before -1 could be used as an index below.
    ASSERT_GE(tx.csum_field, 0);
    std::vector<uint8_t> f;
    for (auto sl : pkt->AsSlices()) f.insert(f.end(), sl.begin(), sl.end());
    // The frame as it goes out.
    f[tx.csum_field] = static_cast<uint8_t>(tx.csum_seed >> 8);
    f[tx.csum_field + 1] = static_cast<uint8_t>(tx.csum_seed);
    // The kernel completes it.
    const size_t start = tx.hdr.CsumStart;
    // The sum runs over the seed too, which stands in the checksum field; that is how the
    // pseudo-header, which lies outside this range, gets into the result.
    const uint16_t sum = static_cast<uint16_t>(~Fold(Sum(std::span(f).subspan(start))));
    f[start + tx.hdr.CsumOffset] = static_cast<uint8_t>(sum >> 8);
    f[start + tx.hdr.CsumOffset + 1] = static_cast<uint8_t>(sum);
    // The receiver's check: pseudo-header plus segment sums to all ones.
    const bool v4 = s.net == Net::kIPv4;
    const std::span<const uint8_t> ip = std::span(f).subspan(14);
    const size_t seg_len = f.size() - start;
    // Source and destination addresses: bytes 12 to 19 of an IPv4 header, 8 to 39 of an IPv6 one.
    // Protocol and length are then added as plain numbers, which equals summing their
    // pseudo-header words because both fit 16 bits.
    uint32_t acc = Sum(v4 ? ip.subspan(12, 8) : ip.subspan(8, 32));
    acc += s.proto;
    acc += static_cast<uint32_t>(seg_len);
    acc = Sum(std::span(f).subspan(start), acc);
    EXPECT_EQ(Fold(acc), 0xffff);
    pkt->DecRef();
  }
}

TEST(VirtioNetHdrDeathTest, SegmentationOfAnotherKindIsFatal) {
  // An MSS of 1000 puts the boundary between the two packets: 1000 bytes fit one segment, 1001
  // need two.
  stack::GSO other{.Type = stack::GSOType::kGSOPelliton, .MSS = 1000};
  // Within one segment nothing is asked, so the kind does not matter.
  stack::PacketBuffer* small = Build({Net::kIPv4, 6, 1000, other});
  EXPECT_EQ(BuildTxHeader(small, 14, true).hdr.GSOType, 0);
  small->DecRef();
  // The packet is built inside the statement because that runs in a child process, which is
  // expected to end before any release.
  EXPECT_DEATH(
      {
        stack::PacketBuffer* pkt = Build({Net::kIPv4, 6, 1001, other});
        (void)BuildTxHeader(pkt, 14, true);
      },
      "Unknown gso type: 3");
}

}  // namespace
}  // namespace vodu::vnet::dglink
