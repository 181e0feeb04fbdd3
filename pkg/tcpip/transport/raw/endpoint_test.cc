/*
 * Exercises raw endpoints on a fixture stack whose link records the frames sent. Outgoing checks
 * go through Write and then look at the recorded frames; incoming checks build a packet by hand,
 * wrap it with Received, pass it straight to HandlePacket and read the result back. A fresh
 * fixture and waiter queue per test, or per table case, keep queued packets and connection state
 * from carrying over.
 */
#include "pkg/tcpip/transport/raw/endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/checksum.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/transport/icmp/endpoint.h"
#include "pkg/tcpip/transport/internal/testutil/dgram_fixture.h"

namespace pkg::tcpip::transport::raw {
namespace {

using testutil::BytesPayload;
using testutil::BytesWriter;
using testutil::DgramFixture;
using testutil::kIPv4;
using testutil::kIPv6;
using testutil::V4;
using testutil::V6;

const Address kLocal = V4(192, 0, 2, 1);
const Address kPeer = V4(198, 51, 100, 9);

// Folds the result of Endpoint::Write into a plain Error, so a test can use ASSERT_FALSE for
// success or compare with the expected error. The byte count of a successful write is dropped.
Error Write(Endpoint& ep, const std::vector<uint8_t>& b, const FullAddress* to) {
  BytesPayload p(b);
  auto r = ep.Write(p, WriteOptions{.to = to});
  return r ? kNoError : r.error();
}

// Builds an IPv4 packet with a 20-byte header, so without options, followed by payload.
// TotalLength covers both parts: 8 payload bytes give 28.
std::vector<uint8_t> IPv4Packet(const Address& src, const Address& dst, uint8_t proto,
                                const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> b(20 + payload.size());
  header::IPv4 ip(std::span<uint8_t>(b).first(20));
  ip.Encode({.TotalLength = static_cast<uint16_t>(b.size()),
             .TTL = 64,
             .Protocol = proto,
             .SrcAddr = src,
             .DstAddr = dst});
  // The header sum is taken before the checksum field is filled in, and its ones' complement is
  // stored, so that summing the finished header gives 0xffff.
  ip.SetChecksum(static_cast<uint16_t>(~ip.CalculateChecksum()));
  std::copy(payload.begin(), payload.end(), b.begin() + 20);
  return b;
}

// A received packet as the IP layer hands it to raw endpoints (network header consumed).
stack::PacketBuffer* Received(NetworkProtocolNumber net, const std::vector<uint8_t>& b) {
  // The returned buffer carries a reference that the caller gives up with DecRef once HandlePacket
  // has returned.
  auto* pkt = stack::NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(b)});
  pkt->NetworkProtocolNumber = net;
  pkt->NICID = 1;
  (void)pkt->NetworkHeader().Consume(net == kIPv4 ? 20 : 40);
  return pkt;
}

TEST(RawEndpoint, UnassociatedIPv4SendsTheWholePacketAndNeverReceives) {
  DgramFixture f({icmp::NewProtocol4});
  waiter::Queue wq;
  auto ep = newEndpoint(f.s.get(), kIPv4, 1, &wq, /*associated=*/false);
  ASSERT_TRUE(ep);
  // The source, TTL and checksum are all set by the test, so the comparison with the sent frame
  // shows that the endpoint rewrites none of them.
  const auto pkt = IPv4Packet(kLocal, kPeer, 1, {8, 0, 0, 0, 0, 1, 0, 1});
  const FullAddress to{0, kPeer, 0, {}};
  ASSERT_FALSE(Write(**ep, pkt, &to));
  auto frames = f.link->Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], pkt);
  auto* in = Received(kIPv4, pkt);
  (*ep)->HandlePacket(in);
  in->DecRef();
  BytesWriter w;
  // HandlePacket was given a packet of the endpoint's own protocol, yet nothing may be queued for
  // an unassociated endpoint.
  EXPECT_EQ((*ep)->Read(w, ReadOptions{}).error(), ErrWouldBlock);
}

TEST(RawEndpoint, WriteAndConnectRefusals) {
  DgramFixture f({icmp::NewProtocol4, icmp::NewProtocol6});
  waiter::Queue wq;
  auto un6 = newEndpoint(f.s.get(), kIPv6, 58, &wq, false);
  ASSERT_TRUE(un6);
  const FullAddress v6{0, V6(9), 0, {}};
  // The same four bytes are refused here for the endpoint being unassociated IPv6, and below for
  // an IPv4 destination on an associated IPv6 endpoint.
  EXPECT_EQ(Write(**un6, {128, 0, 0, 0}, &v6), ErrInvalidOptionValue);
  auto ep6 = newEndpoint(f.s.get(), kIPv6, 58, &wq, true);
  ASSERT_TRUE(ep6);
  const FullAddress v4{0, kPeer, 0, {}};
  EXPECT_EQ(Write(**ep6, {128, 0, 0, 0}, &v4), ErrInvalidOptionValue);
  EXPECT_EQ((*ep6)->Connect(v4), ErrAddressFamilyNotSupported);
  auto ep4 = newEndpoint(f.s.get(), kIPv4, 1, &wq, true);
  ASSERT_TRUE(ep4);
  // With the 20-byte IPv4 header a 1500-byte frame leaves 1480 bytes of payload: 1481 must fail
  // and 1480 must pass, which pins the limit from both sides.
  EXPECT_EQ(Write(**ep4, std::vector<uint8_t>(1500 - 20 + 1, 0), &v4), ErrMessageTooLong);
  EXPECT_FALSE(Write(**ep4, std::vector<uint8_t>(1500 - 20, 0), &v4));
  // The writes above named their destination each time, and that must not leave the endpoint
  // connected.
  EXPECT_EQ((*ep4)->GetRemoteAddress().error(), ErrNotConnected);
  // Raw endpoints have no ports; the expected 1 equals the protocol number ep4 was created with.
  EXPECT_EQ((*ep4)->GetLocalAddress()->port, 1);
}

// Walks the values accepted for the IPv6 checksum offset: -1 turns it off, an even offset is
// taken, an odd one is refused, and neither ICMPv6 nor an IPv4 endpoint lets it be set.
TEST(RawEndpoint, ChecksumOffsetOption) {
  struct Case {
    const char* name;
    NetworkProtocolNumber net;
    TransportProtocolNumber trans;
    int value;
    Error want;
  };
  const Case cases[] = {
      {"ICMPv6 is fixed", kIPv6, 58, 4, ErrInvalidOptionValue},
      {"odd", kIPv6, 17, 3, ErrInvalidOptionValue},
      {"off", kIPv6, 17, -1, kNoError},
      {"even", kIPv6, 17, 4, kNoError},
      {"IPv4", kIPv4, 17, 4, ErrUnknownProtocolOption},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DgramFixture f({icmp::NewProtocol4, icmp::NewProtocol6});
    waiter::Queue wq;
    auto ep = newEndpoint(f.s.get(), c.net, c.trans, &wq, false);
    ASSERT_TRUE(ep);
    EXPECT_EQ((*ep)->SetSockOptInt(network::kIPv6Checksum, c.value), c.want);
    // Only an accepted value is read back, since a refused one has no expected reading.
    if (!c.want) {
      EXPECT_EQ(*(*ep)->GetSockOptInt(network::kIPv6Checksum), c.value);
    }
  }
}

TEST(RawEndpoint, IPv4ReadsStartWithTheIPHeaderAndConnectionFilters) {
  DgramFixture f({icmp::NewProtocol4});
  waiter::Queue wq;
  auto ep = newEndpoint(f.s.get(), kIPv4, 1, &wq, true);
  ASSERT_TRUE(ep);
  // The checksum 0xf7ff is right for this message: its only other nonzero word is 0x0800, whose
  // complement is 0xf7ff. The packet from the other host has checksum 0 and must still be
  // delivered, so IPv4 reads do not depend on it.
  const auto from_peer = IPv4Packet(kPeer, kLocal, 1, {8, 0, 0xf7, 0xff, 0, 0, 0, 0});
  const auto from_other = IPv4Packet(V4(198, 51, 100, 99), kLocal, 1, {8, 0, 0, 0, 0, 0, 0, 0});
  auto deliver = [&](const std::vector<uint8_t>& b) {
    auto* pkt = Received(kIPv4, b);
    (*ep)->HandlePacket(pkt);
    pkt->DecRef();
  };
  deliver(from_other);
  BytesWriter w;
  auto r = (*ep)->Read(w, ReadOptions{.need_remote_addr = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(w.b_, from_other);
  // Before this call any source is accepted; afterwards only kPeer is.
  ASSERT_FALSE((*ep)->Connect({0, kPeer, 0, {}}));
  deliver(from_other);
  deliver(from_peer);
  BytesWriter w2;
  r = (*ep)->Read(w2, ReadOptions{.need_remote_addr = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(w2.b_, from_peer);
  EXPECT_EQ(r->remote_addr.addr, kPeer);
  BytesWriter w3;
  // Shows that the second from_other packet was discarded, not merely queued behind from_peer.
  EXPECT_EQ((*ep)->Read(w3, ReadOptions{}).error(), ErrWouldBlock);
  (*ep)->Close();
  EXPECT_EQ((*ep)->Read(w3, ReadOptions{}).error(), ErrClosedForReceive);
}

TEST(RawEndpoint, ICMPv6ChecksumIsFilledOnSendAndCheckedOnReceive) {
  DgramFixture f({icmp::NewProtocol6});
  waiter::Queue wq;
  auto ep = newEndpoint(f.s.get(), kIPv6, 58, &wq, true);
  ASSERT_TRUE(ep);
  const FullAddress to{0, V6(9), 0, {}};
  ASSERT_FALSE(Write(**ep, {128, 0, 0, 0, 0, 1, 0, 1}, &to));
  auto frames = f.link->Frames();
  ASSERT_EQ(frames.size(), 1u);
  std::span<const uint8_t> msg = std::span<const uint8_t>(frames[0]).subspan(40);
  uint16_t sum = header::PseudoHeaderChecksum(58, V6(1), V6(9), 8);
  // Summing a message that includes its correct checksum, together with the pseudo-header, gives
  // 0xffff. The test wrote zeros in that field, so the endpoint must have filled it.
  EXPECT_EQ(checksum::Checksum(msg, sum), 0xffff);

  auto packet6 = [&](std::vector<uint8_t> icmp) {
    std::vector<uint8_t> b(40 + icmp.size());
    header::IPv6 ip(std::span<uint8_t>(b).first(40));
    ip.Encode({.PayloadLength = static_cast<uint16_t>(icmp.size()),
               .TransportProtocol = 58,
               .HopLimit = 64,
               .SrcAddr = V6(9),
               .DstAddr = V6(1)});
    std::copy(icmp.begin(), icmp.end(), b.begin() + 40);
    return b;
  };
  std::vector<uint8_t> good{129, 0, 0, 0, 0, 1, 0, 1};
  uint16_t s = header::PseudoHeaderChecksum(58, V6(9), V6(1), 8);
  // Computed while good[2] and good[3] are still zero, then stored high byte first.
  uint16_t c = static_cast<uint16_t>(~checksum::Checksum(good, s));
  good[2] = static_cast<uint8_t>(c >> 8);
  good[3] = static_cast<uint8_t>(c);
  std::vector<uint8_t> bad = good;
  // One flipped bit after the checksum was computed makes it wrong.
  bad[7] ^= 1;
  // The bad message goes first, so if it were queued the first Read would return it instead of the
  // good one.
  for (const auto& m : {bad, good}) {
    auto* pkt = Received(kIPv6, packet6(m));
    (*ep)->HandlePacket(pkt);
    pkt->DecRef();
  }
  BytesWriter w;
  ASSERT_TRUE((*ep)->Read(w, ReadOptions{}));
  // Unlike the IPv4 case, the data read starts at the ICMPv6 message, without the 40-byte IPv6
  // header.
  EXPECT_EQ(w.b_, good);
  BytesWriter w2;
  EXPECT_EQ((*ep)->Read(w2, ReadOptions{}).error(), ErrWouldBlock);
}

}  // namespace
}  // namespace pkg::tcpip::transport::raw
