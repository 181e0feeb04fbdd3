// IPv6 forwarding between the NICs of one stack: hop-limit rules, refused addresses, ICMPv6
// errors, router groups, delivery to another NIC's address, and multicast forwarding.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/checksum.h"
#include "pkg/tcpip/header/icmp.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"
#include "pkg/tcpip/stack/testutil/minimal_ip.h"
#include "pkg/tcpip/stack/testutil/recording_link.h"

namespace pkg::tcpip::network::ipv6 {
namespace {

using namespace std::chrono_literals;
using stack::PacketBuffer;
using stack::testutil::RecordingLink;

// Drives forwarding through a real stack with three recording links, feeding raw packet bytes in
// on one NIC and checking what comes out on the others. The fixture gives each NIC one address and
// one on-link /64 route, turns forwarding on, and discards what the links recorded during setup. A
// test then builds a packet with Pkt or TCPSegment, hands it to Inject, and reads the result with
// Out, passing it through ICMPErrors where errors sent back to the source matter. The tests count
// exact packets, so they rely on each Out call returning only what was written since the last one.
// Multicast tests also register a Dispatcher to see the events that the routing table raises.
Address V6(uint16_t a, uint16_t b, uint16_t c, uint16_t last) {
  std::array<uint8_t, 16> x{};
  const uint16_t w[] = {a, b, c};
  for (int i = 0; i < 3; i++) {
    x[2 * i] = static_cast<uint8_t>(w[i] >> 8);
    x[2 * i + 1] = static_cast<uint8_t>(w[i]);
  }
  x[14] = static_cast<uint8_t>(last >> 8);
  x[15] = static_cast<uint8_t>(last);
  return AddrFrom16(x);
}

// NIC n is on 2001:db8:n::/64 and holds 2001:db8:n::1.
const Address kAddr1 = V6(0x2001, 0xdb8, 1, 1);
const Address kAddr2 = V6(0x2001, 0xdb8, 2, 1);
const Address kAddr3 = V6(0x2001, 0xdb8, 3, 1);
// The last argument is decimal, so this is 2001:db8:1::a. No NIC holds it, which makes it a host
// on NIC 1's subnet; kHostB plays the same part behind NIC 2.
const Address kHostA = V6(0x2001, 0xdb8, 1, 10);
const Address kHostB = V6(0x2001, 0xdb8, 2, 10);
const Address kGroup = V6(0xff0e, 0, 0, 0x123);  // global scope

// Packets written to `l`, less the stack's own MLD and NDP chatter (ICMPv6 types 130 and up).
std::vector<std::vector<uint8_t>> Forwarded(RecordingLink& l) {
  std::vector<std::vector<uint8_t>> out;
  for (auto& b : l.Take()) {
    // A next header of 0 is a hop-by-hop options header, which MLD messages carry for their router
    // alert. It is taken to be 8 bytes long, so the ICMPv6 type then sits at offset 48 and the
    // real next header at offset 40.
    const bool hbh = b.size() > 40 && b[6] == 0;
    const size_t t = hbh ? 40 + 8 : 40;
    const uint8_t nh = hbh ? b[40] : b[6];
    // ICMPv6 errors have types below 128 and so stay in the result, where ICMPErrors can find
    // them.
    if (nh == 58 && b.size() > t && b[t] >= 130) continue;
    out.push_back(std::move(b));
  }
  return out;
}

// Describes a UDP packet to inject. Tests fill it with designated initializers, which must follow
// the order in which the fields are declared here.
struct Pkt {
  Address src = kHostA;
  Address dst = kHostB;
  uint8_t hop = 64;
  size_t payload = 8;  // UDP header and data

  // Lays out the 40-byte IPv6 header and the UDP header by hand, leaving every other byte zero.
  // The payload must hold at least the 8-byte UDP header, because the port and length bytes are
  // written whatever its size. The default of 8 gives a 48-byte packet with no data.
  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> b(40 + payload, 0);
    b[0] = 0x60;
    b[4] = static_cast<uint8_t>(payload >> 8);
    b[5] = static_cast<uint8_t>(payload);
    b[6] = 17;
    b[7] = hop;
    std::copy_n(src.AsSlice().data(), 16, &b[8]);
    std::copy_n(dst.AsSlice().data(), 16, &b[24]);
    // Ports 7 to 9: only the low byte of each 16-bit port is set.
    b[41] = 7;
    b[43] = 9;
    b[44] = static_cast<uint8_t>(payload >> 8);
    b[45] = static_cast<uint8_t>(payload);
    return b;
  }
};

struct ICMPError {
  uint8_t type, code;
  uint32_t mtu;
  Address dst;
};

// Picks out ICMPv6 messages whose header directly follows the IPv6 header; anything shorter than
// 40 + 8 bytes is skipped. The type is not checked to be an error, as Forwarded has already
// removed types from 130 up.
std::vector<ICMPError> ICMPErrors(const std::vector<std::vector<uint8_t>>& pkts) {
  std::vector<ICMPError> out;
  for (const auto& b : pkts) {
    if (b.size() < 48 || b[6] != 58) continue;
    // Bytes 44 to 47 are the second word of the ICMPv6 header. It carries the MTU only in a packet
    // too big message, so mtu means nothing for the other types.
    out.push_back({b[40], b[41],
                   static_cast<uint32_t>(b[44] << 24 | b[45] << 16 | b[46] << 8 | b[47]),
                   AddrFrom16Slice(std::span(b).subspan(24, 16))});
  }
  return out;
}

// Records the multicast routing events in arrival order. The callbacks append under mu, while the
// tests read the vectors directly once Inject or the route call has returned.
class Dispatcher : public stack::MulticastForwardingEventDispatcher {
 public:
  void OnMissingRoute(const stack::MulticastPacketContext& ctx) override {
    std::lock_guard l(mu);
    missing.push_back(ctx);
  }
  void OnUnexpectedInputInterface(const stack::MulticastPacketContext& ctx,
                                  NICID expected) override {
    std::lock_guard l(mu);
    unexpected.push_back({ctx, expected});
  }
  std::mutex mu;
  std::vector<stack::MulticastPacketContext> missing;
  std::vector<std::pair<stack::MulticastPacketContext, NICID>> unexpected;
};

// Topology shared by all tests: NICs 1 to 3, each with its own /64, forwarding enabled on all of
// them. NIC ids start at 1 and links_ at 0, hence the id - 1 wherever a link is looked up.
class IPv6ForwardTest : public ::testing::Test {
 protected:
  IPv6ForwardTest() {
    clock_ = std::make_shared<FakeClock>();
    stack::Options o;
    o.NetworkProtocols = {NewProtocol};
    o.TransportProtocols = {stack::testutil::MinimalTransportFactory(17, &udp_)};
    // None of the tests advances this clock, so nothing here waits for a timer to fire.
    o.Clock = clock_;
    s_ = stack::Stack::New(std::move(o));
    const Address addrs[] = {kAddr1, kAddr2, kAddr3};
    std::vector<tcpip::Route> routes;
    for (NICID id = 1; id <= 3; id++) {
      links_[id - 1] = std::make_shared<RecordingLink>();
      EXPECT_FALSE(s_->CreateNIC(id, links_[id - 1]));
      EXPECT_FALSE(s_->AddProtocolAddress(id, {ProtocolNumber, {addrs[id - 1], 64}}));
      // The empty gateway makes the subnet on-link, so a packet for kHostB leaves through NIC 2
      // towards the host itself.
      routes.push_back({AddressWithPrefix{addrs[id - 1], 64}.Subnet(), {}, id});
    }
    s_->SetRouteTable(routes);
    EXPECT_FALSE(s_->SetForwardingDefaultAndAllNICs(ProtocolNumber, true));
    // Counts UDP packets that the stack takes as its own. Returning true reports them as handled,
    // and a count of 0 at the end of a test shows that forwarded packets were not also delivered
    // locally.
    s_->SetTransportProtocolHandler(17, [this](const stack::TransportEndpointID&, PacketBuffer*) {
      delivered_++;
      return true;
    });
    // A plain pointer into an object the stack owns, valid only while s_ lives.
    proto_ = dynamic_cast<protocol*>(s_->NetworkProtocolInstance(ProtocolNumber).get());
    // Adding addresses and enabling forwarding can make the stack send messages of its own, so the
    // recordings are emptied to start every test from nothing.
    for (auto& l : links_) l->Take();
  }
  ~IPv6ForwardTest() override { s_->Close(); }

  // Delivers the bytes as if they had arrived on the link of `nic`. The reference from
  // NewPacketBuffer belongs to this function and is dropped after delivery; code that keeps the
  // packet longer, such as a pending multicast queue, has to hold its own.
  void Inject(NICID nic, const std::vector<uint8_t>& b) {
    PacketBuffer* p = stack::NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(b)});
    links_[nic - 1]->dispatcher->DeliverNetworkPacket(ProtocolNumber, p);
    p->DecRef();
  }
  std::vector<std::vector<uint8_t>> Out(NICID nic) { return Forwarded(*links_[nic - 1]); }
  // Casts to the concrete endpoint, which gives a test access to SetForwarding and IsInGroup.
  std::shared_ptr<endpoint> EP(NICID nic) {
    return std::dynamic_pointer_cast<endpoint>(s_->GetNIC(nic)->GetNetworkEndpoint(ProtocolNumber));
  }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<stack::testutil::MinimalTransport> udp_;
  std::unique_ptr<stack::Stack> s_;
  std::shared_ptr<RecordingLink> links_[3];
  protocol* proto_ = nullptr;
  int delivered_ = 0;
};

// The boundary lies between 1 and 2. A packet arriving with 1 would leave with 0, so it is
// answered with time exceeded, while one arriving with 2 leaves with 1.
TEST_F(IPv6ForwardTest, HopLimitRules) {
  const struct {
    uint8_t hop;
    bool forwarded;  // else time exceeded to the source
  } cases[] = {{0, false}, {1, false}, {2, true}, {64, true}, {255, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.hop));
    Inject(1, Pkt{.hop = c.hop}.Build());
    auto out2 = Out(2);
    auto back = ICMPErrors(Out(1));
    if (c.forwarded) {
      ASSERT_EQ(out2.size(), 1u);
      EXPECT_EQ(out2[0][7], c.hop - 1);
      EXPECT_TRUE(back.empty());
    } else {
      EXPECT_TRUE(out2.empty());
      ASSERT_EQ(back.size(), 1u);
      EXPECT_EQ(back[0].type, header::ICMPv6TimeExceeded);
      EXPECT_EQ(back[0].code, 0);
      EXPECT_EQ(back[0].dst, kHostA);
    }
  }
  EXPECT_EQ(delivered_, 0);
}

TEST_F(IPv6ForwardTest, RefusedAddressesAreDroppedSilently) {
  const struct {
    const char* name;
    Address src, dst;
  } cases[] = {
      {"unspecified source", header::IPv6Any(), kHostB},
      {"link-local source", V6(0xfe80, 0, 0, 1), kHostB},
      {"link-local destination", kHostA, V6(0xfe80, 0, 0, 1)},
      {"link-local multicast destination", kHostA, V6(0xff02, 0, 0, 5)},
      {"interface-local multicast destination", kHostA, V6(0xff01, 0, 0, 5)},
  };
  // Multicast forwarding is enabled on every NIC so that the multicast cases are refused for their
  // addresses and not because the feature is off.
  ASSERT_FALSE(proto_->EnableMulticastForwarding(std::make_shared<Dispatcher>()).err());
  for (NICID n = 1; n <= 3; n++) {
    ASSERT_FALSE(s_->SetNICMulticastForwarding(n, ProtocolNumber, true).err());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inject(1, Pkt{.src = c.src, .dst = c.dst}.Build());
    for (NICID n = 1; n <= 3; n++) EXPECT_TRUE(Out(n).empty()) << "NIC " << n;
  }
  // An empty pending table shows that no refused packet was queued to wait for a multicast route.
  EXPECT_EQ(proto_->multicastRouteTable().PendingRouteCountForTesting(), 0u);
}

TEST_F(IPv6ForwardTest, NoRouteDrawsDestinationUnreachable) {
  // 2001:db8:9::9 lies outside the three /64 routes and there is no default route.
  Inject(1, Pkt{.dst = V6(0x2001, 0xdb8, 9, 9)}.Build());
  auto back = ICMPErrors(Out(1));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].type, header::ICMPv6DstUnreachable);
  EXPECT_EQ(back[0].code, 0);
}

TEST_F(IPv6ForwardTest, TooLargeDrawsPacketTooBigWithTheMTU) {
  links_[1]->mtu = 1280;
  // 1300 bytes of payload make a 1340-byte packet, 60 over the MTU of NIC 2.
  Inject(1, Pkt{.payload = 1300}.Build());
  EXPECT_TRUE(Out(2).empty());  // never fragmented on the way
  auto back = ICMPErrors(Out(1));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].type, header::ICMPv6PacketTooBig);
  EXPECT_EQ(back[0].mtu, 1280u);
  // One that fits goes through.
  Inject(1, Pkt{.payload = 1240}.Build());
  EXPECT_EQ(Out(2).size(), 1u);
}

// A TCP segment from kHostA to kHostB with `data` bytes from `stream` at `off`.
std::vector<uint8_t> TCPSegment(const std::vector<uint8_t>& stream, size_t off, size_t data,
                                uint8_t flags) {
  std::vector<uint8_t> b(60 + data, 0);
  b[0] = 0x60;
  b[4] = static_cast<uint8_t>((20 + data) >> 8);
  b[5] = static_cast<uint8_t>(20 + data);
  b[6] = 6;
  b[7] = 64;
  std::copy_n(kHostA.AsSlice().data(), 16, &b[8]);
  std::copy_n(kHostB.AsSlice().data(), 16, &b[24]);
  // Sequence numbers start at 1000, so the segment at offset 1440 carries 2440. The test uses this
  // to check the position of every forwarded segment.
  const uint32_t seq = 1000 + static_cast<uint32_t>(off);
  b[41] = 80;  // ports 80 -> 8080
  b[42] = 0x1f;
  b[43] = 0x90;
  for (int k = 0; k < 4; k++) b[44 + k] = static_cast<uint8_t>(seq >> (24 - 8 * k));
  b[51] = 1;  // ack 1
  b[52] = 5 << 4;
  b[53] = flags;
  b[54] = 0xff;  // window
  std::copy_n(stream.begin() + static_cast<long>(off), data, b.begin() + 60);
  // The checksum bytes are still zero while the sum is taken. Storing its complement makes a
  // receiver's sum over the whole segment come out as 0xffff, which is the value the test expects
  // after forwarding.
  const uint16_t pseudo =
      header::PseudoHeaderChecksum(6, kHostA, kHostB, static_cast<uint16_t>(20 + data));
  const uint16_t sum = static_cast<uint16_t>(~checksum::Checksum(std::span(b).subspan(40), pseudo));
  b[56] = static_cast<uint8_t>(sum >> 8);
  b[57] = static_cast<uint8_t>(sum);
  return b;
}

// Receive offload on NIC 1 merges four full-sized segments into one packet larger than any link's
// MTU. Forwarded, it leaves as the segments it was made of, each within the next link's MTU with
// a valid TCP checksum, carrying every byte in order; a next link too small for the segments
// themselves draws packet too big with its MTU.
TEST_F(IPv6ForwardTest, MergedSegmentsAreForwardedAsSegments) {
  const struct {
    const char* name;
    uint32_t out_mtu;
    bool forwarded;
  } cases[] = {{"segments fit", 1500, true}, {"segments too large", 1400, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Segments are held for merging only with a timeout set. The fake clock stands still, so the
    // timeout cannot flush them early and PSH decides when the merge ends.
    EXPECT_FALSE(s_->SetGROTimeout(1, std::chrono::milliseconds(5)));
    links_[1]->mtu = c.out_mtu;
    // 1440 bytes of data plus 40 of IPv6 and 20 of TCP header fill a 1500-byte MTU exactly, and
    // exceed 1400 by 100.
    constexpr size_t kMSS = 1440;
    std::vector<uint8_t> stream(3 * kMSS + 500);
    // The pattern repeats every 256 bytes, and 1440 is not a multiple of 256, so full segments
    // start at different values (1, then 33) and a swapped pair would show in the final
    // comparison.
    for (size_t k = 0; k < stream.size(); k++) stream[k] = static_cast<uint8_t>(k * 5 + 1);
    for (int k = 0; k < 3; k++) Inject(1, TCPSegment(stream, k * kMSS, kMSS, header::TCPFlagAck));
    EXPECT_TRUE(Out(2).empty()) << "held for merging";
    // PSH ends the merge and passes the merged packet up.
    Inject(1, TCPSegment(stream, 3 * kMSS, 500, header::TCPFlagAck | header::TCPFlagPsh));
    auto out = Out(2);
    auto back = ICMPErrors(Out(1));
    if (!c.forwarded) {
      EXPECT_TRUE(out.empty());
      ASSERT_EQ(back.size(), 1u);
      EXPECT_EQ(back[0].type, header::ICMPv6PacketTooBig);
      EXPECT_EQ(back[0].mtu, c.out_mtu);
      EXPECT_EQ(back[0].dst, kHostA);
      continue;
    }
    EXPECT_TRUE(back.empty()) << "no packet too big for segments that fit";
    ASSERT_EQ(out.size(), 4u);
    std::vector<uint8_t> got;
    for (size_t k = 0; k < out.size(); k++) {
      SCOPED_TRACE(k);
      const auto& b = out[k];
      EXPECT_LE(b.size(), c.out_mtu);
      // The segments keep their original sizes: three of 1500 bytes and a last one of 560.
      EXPECT_EQ(b.size(), 60 + (k < 3 ? kMSS : 500));
      EXPECT_EQ((b[4] << 8 | b[5]) + 40, static_cast<int>(b.size()));
      EXPECT_EQ(b[7], 63);
      const uint16_t pseudo =
          header::PseudoHeaderChecksum(6, kHostA, kHostB, static_cast<uint16_t>(b.size() - 40));
      EXPECT_EQ(checksum::Checksum(std::span(b).subspan(40), pseudo), 0xffff) << "TCP checksum";
      const uint32_t seq = static_cast<uint32_t>(b[44] << 24 | b[45] << 16 | b[46] << 8 | b[47]);
      // got holds the bytes collected so far, so the expected numbers are 1000, 2440, 3880 and
      // 5320.
      EXPECT_EQ(seq, 1000 + got.size());
      // The merged packet carries PSH from its last segment. Splitting must put it back on that
      // segment alone.
      EXPECT_EQ(b[53] & header::TCPFlagPsh, k == 3 ? header::TCPFlagPsh : 0);
      got.insert(got.end(), b.begin() + 60, b.end());
    }
    EXPECT_EQ(got, stream);
  }
  EXPECT_EQ(delivered_, 0);
}

TEST_F(IPv6ForwardTest, AnotherNICsAddressIsDeliveredThere) {
  // The packet arrives on NIC 1 for the address of NIC 2. The stack owns that address, so the
  // packet goes up to the transport handler and is not sent out on NIC 2.
  Inject(1, Pkt{.dst = kAddr2}.Build());
  EXPECT_EQ(delivered_, 1);
  EXPECT_TRUE(Out(2).empty());
  EXPECT_TRUE(ICMPErrors(Out(1)).empty());
}

TEST_F(IPv6ForwardTest, SetForwardingJoinsAndLeavesTheRouterGroups) {
  const Address groups[] = {V6(0xff01, 0, 0, 2), V6(0xff02, 0, 0, 2), V6(0xff05, 0, 0, 2)};
  auto ep = EP(1);
  for (const Address& g : groups) EXPECT_TRUE(ep->IsInGroup(g)) << g.String();
  // SetForwarding returns the previous setting. The fixture has turned forwarding on, so both of
  // these calls return true and the later repeat of false returns false.
  EXPECT_TRUE(ep->SetForwarding(true));
  EXPECT_TRUE(ep->SetForwarding(false));
  for (const Address& g : groups) EXPECT_FALSE(ep->IsInGroup(g)) << g.String();
  EXPECT_FALSE(ep->SetForwarding(false));
  Inject(1, Pkt{}.Build());
  EXPECT_TRUE(Out(2).empty());
}

TEST_F(IPv6ForwardTest, MulticastRouteErrors) {
  const stack::UnicastSourceAndMulticastDestination key{kHostA, kGroup};
  // Input NIC 1, output NIC 2 with a minimum hop limit of 1.
  const stack::MulticastRoute route{1, {{2, 1}}};
  // Adding a route is refused until multicast forwarding has been enabled for the protocol.
  EXPECT_EQ(proto_->AddMulticastRoute(key, route), ErrNotPermitted);
  ASSERT_FALSE(proto_->EnableMulticastForwarding(std::make_shared<Dispatcher>()).err());
  const struct {
    const char* name;
    stack::UnicastSourceAndMulticastDestination key;
    stack::MulticastRoute route;
    Error want;
  } cases[] = {
      {"link-local source", {V6(0xfe80, 0, 0, 1), kGroup}, route, ErrBadAddress},
      {"unspecified source", {header::IPv6Any(), kGroup}, route, ErrBadAddress},
      {"link-local group", {kHostA, V6(0xff02, 0, 0, 1)}, route, ErrBadAddress},
      {"input is output", key, {1, {{1, 1}}}, ErrMulticastInputCannotBeOutput},
      {"no outgoing interface", key, {1, {}}, ErrMissingRequiredFields},
      {"valid", key, route, Error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proto_->AddMulticastRoute(c.key, c.route), c.want);
  }
  EXPECT_FALSE(proto_->RemoveMulticastRoute(key));
  EXPECT_EQ(proto_->RemoveMulticastRoute(key), ErrHostUnreachable);
}

TEST_F(IPv6ForwardTest, MulticastPendingThenForwardedWithPerInterfaceMinimum) {
  auto disp = std::make_shared<Dispatcher>();
  ASSERT_FALSE(proto_->EnableMulticastForwarding(disp).err());
  // Only the NICs on which this test injects multicast are enabled. NIC 2 merely sends, and needs
  // no such setting to be an output.
  ASSERT_FALSE(s_->SetNICMulticastForwarding(1, ProtocolNumber, true).err());
  ASSERT_FALSE(s_->SetNICMulticastForwarding(3, ProtocolNumber, true).err());
  Inject(1, Pkt{.dst = kGroup, .hop = 7}.Build());
  ASSERT_EQ(disp->missing.size(), 1u);
  EXPECT_EQ(disp->missing[0].InputInterface, 1u);

  const stack::UnicastSourceAndMulticastDestination key{kHostA, kGroup};
  // Adding the route releases the packet that was waiting for it, so both outputs are checked
  // without another Inject. NIC 2 requires a hop limit of at least 5, NIC 3 sets no minimum.
  ASSERT_FALSE(proto_->AddMulticastRoute(key, {1, {{2, 5}, {3, 0}}}));
  auto out2 = Out(2);
  ASSERT_EQ(out2.size(), 1u);
  EXPECT_EQ(out2[0][7], 6);
  EXPECT_EQ(Out(3).size(), 1u);

  const struct {
    uint8_t hop;
    size_t on2, on3;
  } cases[] = {{4, 0, 1}, {5, 1, 1}, {1, 0, 0}, {0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.hop));
    Inject(1, Pkt{.dst = kGroup, .hop = c.hop}.Build());
    EXPECT_EQ(Out(2).size(), c.on2);
    auto out3 = Out(3);
    ASSERT_EQ(out3.size(), c.on3);
    if (c.on3) {
      EXPECT_EQ(out3[0][7], c.hop - 1);
    }
    EXPECT_TRUE(ICMPErrors(Out(1)).empty());
  }

  // The installed route expects this source and group on NIC 1, so arrival on NIC 3 raises the
  // unexpected-interface event, naming NIC 1, and nothing is forwarded.
  Inject(3, Pkt{.dst = kGroup}.Build());
  ASSERT_EQ(disp->unexpected.size(), 1u);
  EXPECT_EQ(disp->unexpected[0].second, 1u);
  EXPECT_TRUE(Out(2).empty());
}

}  // namespace
}  // namespace pkg::tcpip::network::ipv6
