/*
 * Feeds hand-built packets to the parse functions and checks how many bytes land in the header
 * slot and how many stay as data. Small builders fill in little more than the fields that steer
 * the parser. Each packet gets its own buffer, because a header slot can be filled only once per
 * packet, and the test drops that buffer with DecRef when it is done.
 */
#include "pkg/tcpip/header/parse/parse.h"

#include <gtest/gtest.h>

#include <vector>

#include "pkg/tcpip/header/ipv6.h"

namespace pkg::tcpip::header::parse {
namespace {

using stack::NewPacketBuffer;
using stack::PacketBuffer;

PacketBuffer* Packet(const std::vector<uint8_t>& b) {
  return NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(b)});
}

// Everything but the first byte and the total length stays zero, so `size` must be at least 4. The
// total may disagree with `size`, which is how padding and bad lengths are made.
std::vector<uint8_t> V4(uint8_t b0, uint16_t total, size_t size) {
  std::vector<uint8_t> b(size);
  b[0] = b0;
  b[2] = static_cast<uint8_t>(total >> 8);
  b[3] = static_cast<uint8_t>(total);
  return b;
}

TEST(ParseTest, IPv4) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    int header;
    int data;
  } cases[] = {
      {"nibble 4 counts as 20, padding trimmed", V4(0x44, 40, 60), true, 20, 20},
      {"total below header", V4(0x46, 20, 60), false, 24, 36},
      {"short", V4(0x45, 20, 19), false, 0, 19},
  };
  // In the first case nibble 4 means 16 bytes but 20 are taken, and the total of 40 leaves 20 data
  // bytes out of 60. In the second, nibble 6 takes 24 bytes, and they stay in the slot although
  // the total of 20 is then refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketBuffer* pk = Packet(c.bytes);
    EXPECT_EQ(IPv4(pk), c.ok);
    EXPECT_EQ(pk->NetworkHeader().Slice().size(), static_cast<size_t>(c.header));
    EXPECT_EQ(pk->Data().Size(), c.data);
    EXPECT_EQ(pk->NetworkProtocolNumber, c.ok ? 0x800u : 0u);
    pk->DecRef();
  }
}

std::vector<uint8_t> V6(uint8_t next, std::vector<uint8_t> rest, size_t padding = 0) {
  std::vector<uint8_t> b(40);
  // The payload length counts `rest` but not the padding, so the parser can tell the two apart.
  header::IPv6(b).Encode({.PayloadLength = static_cast<uint16_t>(rest.size()),
                          .TransportProtocol = next,
                          .HopLimit = 64});
  b.insert(b.end(), rest.begin(), rest.end());
  b.resize(b.size() + padding, 0xee);
  return b;
}

TEST(ParseTest, IPv6) {
  std::vector<uint8_t> udp(8, 0);
  // A fragment header with offset 0 and the more flag clear is a whole packet, so the UDP number
  // is reported and the ID of 1 is not.
  std::vector<uint8_t> atomic = {17, 0, 0, 0, 0, 0, 0, 1};
  atomic.insert(atomic.end(), udp.begin(), udp.end());
  // The 1 in the fourth byte is the more flag.
  std::vector<uint8_t> first = {17, 0, 0, 1, 0, 0, 0x12, 0x34};
  first.insert(first.end(), udp.begin(), udp.end());
  // Length byte 0 means 8 bytes in total: two of header, then a padding option of 2 + 4 bytes.
  std::vector<uint8_t> hbh = {17, 0, 1, 4, 0, 0, 0, 0};
  hbh.insert(hbh.end(), udp.begin(), udp.end());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t proto;
    uint32_t frag_id;
    bool more;
    int header;
    int data;
  } cases[] = {
      {"no extension headers", V6(17, udp), 17, 0, false, 40, 8},
      {"first fragment", V6(44, first), 0, 0x1234, true, 48, 8},
      {"atomic fragment", V6(44, atomic), 17, 0, false, 48, 8},
      // Padding after a packet with extension headers stays out of the transport data.
      {"hop-by-hop with padding", V6(0, hbh, 6), 17, 0, false, 48, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketBuffer* pk = Packet(c.bytes);
    IPv6Result r = IPv6(pk);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.proto, c.proto);
    EXPECT_EQ(r.fragID, c.frag_id);
    EXPECT_EQ(r.fragMore, c.more);
    EXPECT_EQ(r.fragOffset, 0);
    EXPECT_EQ(pk->NetworkHeader().Slice().size(), static_cast<size_t>(c.header));
    EXPECT_EQ(pk->Data().Size(), c.data);
    pk->DecRef();
  }
  PacketBuffer* short_pk = Packet(std::vector<uint8_t>(39));
  EXPECT_FALSE(IPv6(short_pk).ok);
  short_pk->DecRef();
}

TEST(ParseTest, Transport) {
  // Parsing falls back to the 20-byte minimum here; the bad offset is left for TCPValid to reject.
  std::vector<uint8_t> tcp(40);
  tcp[12] = 0xf0;  // data offset 60, more than the data
  PacketBuffer* pk = Packet(tcp);
  EXPECT_TRUE(TCP(pk));
  EXPECT_EQ(pk->TransportHeader().Slice().size(), 20u);
  pk->DecRef();

  // Six bytes are too few for UDP's 8, yet the protocol number is still recorded, unlike in the
  // failed IPv4 cases.
  pk = Packet(std::vector<uint8_t>(6));
  EXPECT_FALSE(UDP(pk));
  EXPECT_EQ(pk->TransportProtocolNumber, 17u);
  pk->DecRef();

  // A neighbor solicitation is taken whole, whereas the echo request below gives up only its 8
  // fixed bytes.
  std::vector<uint8_t> ns(32);
  ns[0] = 135;
  pk = Packet(ns);
  EXPECT_TRUE(ICMPv6(pk));
  EXPECT_EQ(pk->TransportHeader().Slice().size(), 32u);
  pk->DecRef();
  std::vector<uint8_t> echo(32);
  echo[0] = 128;
  pk = Packet(echo);
  EXPECT_TRUE(ICMPv6(pk));
  EXPECT_EQ(pk->TransportHeader().Slice().size(), 8u);
  pk->DecRef();
}

}  // namespace
}  // namespace pkg::tcpip::header::parse
