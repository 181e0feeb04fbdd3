// IPv4 forwarding between the NICs of one stack: TTL rules, refused addresses, ICMP errors,
// options, delivery to another NIC's address, and multicast forwarding along installed routes.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/checksum.h"
#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/stack/testutil/minimal_ip.h"
#include "pkg/tcpip/stack/testutil/recording_link.h"

namespace pkg::tcpip::network::ipv4 {
namespace {

using namespace std::chrono_literals;
using stack::PacketBuffer;
using stack::testutil::RecordingLink;

Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return AddrFrom4({a, b, c, d}); }

// NIC 1 is on 192.0.2.0/24, NIC 2 on 198.51.100.0/24, NIC 3 on 203.0.113.0/24.
const Address kAddr1 = V4(192, 0, 2, 1);
const Address kAddr2 = V4(198, 51, 100, 1);
const Address kAddr3 = V4(203, 0, 113, 1);
const Address kHostA = V4(192, 0, 2, 10);     // behind NIC 1
const Address kHostB = V4(198, 51, 100, 10);  // behind NIC 2
const Address kGroup = V4(239, 1, 2, 3);

struct Pkt {
  Address src = kHostA;
  Address dst = kHostB;
  uint8_t ttl = 64;
  bool df = false;
  bool mf = false;
  uint16_t offset = 0;  // bytes, a multiple of 8
  size_t payload = 8;   // UDP header and data (or the fragment's bytes)
  std::vector<uint8_t> opts;
  size_t udpLength = 8;  // UDP length field (the whole datagram when fragmented)

  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> o = opts;
    while (o.size() % 4) o.push_back(0);
    std::vector<uint8_t> b(20 + o.size() + payload, 0);
    b[0] = static_cast<uint8_t>(0x40 | (20 + o.size()) / 4);
    b[2] = static_cast<uint8_t>(b.size() >> 8);
    b[3] = static_cast<uint8_t>(b.size());
    b[4] = 0x12;
    b[6] = static_cast<uint8_t>((df ? 0x40 : 0) | (mf ? 0x20 : 0) | (offset >> 11));
    b[7] = static_cast<uint8_t>(offset >> 3);
    b[8] = ttl;
    b[9] = 17;
    std::copy_n(src.AsSlice().data(), 4, &b[12]);
    std::copy_n(dst.AsSlice().data(), 4, &b[16]);
    std::copy(o.begin(), o.end(), b.begin() + 20);
    const size_t u = 20 + o.size();
    if (offset == 0) {
      b[u + 1] = 7;  // ports 7 -> 9
      b[u + 3] = 9;
      b[u + 4] = static_cast<uint8_t>(udpLength >> 8);
      b[u + 5] = static_cast<uint8_t>(udpLength);
    }
    const uint16_t sum = static_cast<uint16_t>(~checksum::Checksum(std::span(b).first(u), 0));
    b[10] = static_cast<uint8_t>(sum >> 8);
    b[11] = static_cast<uint8_t>(sum);
    return b;
  }
};

bool ValidHeaderChecksum(std::span<const uint8_t> b) {
  return checksum::Checksum(b.first((b[0] & 0xf) * 4), 0) == 0xffff;
}

struct ICMPError {
  uint8_t type, code;
  uint16_t mtu;
  Address dst;
};

// ICMP messages among `pkts`.
std::vector<ICMPError> ICMPErrors(const std::vector<std::vector<uint8_t>>& pkts) {
  std::vector<ICMPError> out;
  for (const auto& b : pkts) {
    if (b.size() < 28 || b[9] != 1) continue;
    const size_t hl = (b[0] & 0xf) * 4;
    out.push_back({b[hl], b[hl + 1], static_cast<uint16_t>(b[hl + 6] << 8 | b[hl + 7]),
                   AddrFrom4Slice(std::span(b).subspan(16, 4))});
  }
  return out;
}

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

class IPv4ForwardTest : public ::testing::Test {
 protected:
  explicit IPv4ForwardTest(bool handleLocal = false) {
    clock_ = std::make_shared<FakeClock>();
    stack::Options o;
    o.HandleLocal = handleLocal;
    o.NetworkProtocols = {NewProtocol};
    o.TransportProtocols = {stack::testutil::MinimalTransportFactory(17, &udp_)};
    o.Clock = clock_;
    s_ = stack::Stack::New(std::move(o));
    const Address addrs[] = {kAddr1, kAddr2, kAddr3};
    for (NICID id = 1; id <= 3; id++) {
      links_[id - 1] = std::make_shared<RecordingLink>();
      EXPECT_FALSE(s_->CreateNIC(id, links_[id - 1]));
      EXPECT_FALSE(s_->AddProtocolAddress(id, {ProtocolNumber, {addrs[id - 1], 24}}));
    }
    s_->SetRouteTable({{AddressWithPrefix{kAddr1, 24}.Subnet(), {}, 1},
                       {AddressWithPrefix{kAddr2, 24}.Subnet(), {}, 2},
                       {AddressWithPrefix{kAddr3, 24}.Subnet(), {}, 3}});
    EXPECT_FALSE(s_->SetForwardingDefaultAndAllNICs(ProtocolNumber, true));
    s_->SetTransportProtocolHandler(17, [this](const stack::TransportEndpointID&, PacketBuffer*) {
      delivered_++;
      return true;
    });
    proto_ = dynamic_cast<protocol*>(s_->NetworkProtocolInstance(ProtocolNumber).get());
    for (auto& l : links_) l->Take();
  }
  ~IPv4ForwardTest() override { s_->Close(); }

  void Inject(NICID nic, const std::vector<uint8_t>& b) {
    PacketBuffer* p = stack::NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(b)});
    links_[nic - 1]->dispatcher->DeliverNetworkPacket(ProtocolNumber, p);
    p->DecRef();
  }
  std::vector<std::vector<uint8_t>> Out(NICID nic) { return links_[nic - 1]->Take(); }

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

TEST_F(IPv4ForwardTest, TTLRules) {
  const struct {
    uint8_t ttl;
    bool forwarded;  // else time exceeded to the source
  } cases[] = {{0, false}, {1, false}, {2, true}, {64, true}, {255, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.ttl));
    Inject(1, Pkt{.ttl = c.ttl}.Build());
    auto out2 = Out(2);
    auto back = ICMPErrors(Out(1));
    if (c.forwarded) {
      ASSERT_EQ(out2.size(), 1u);
      EXPECT_EQ(out2[0][8], c.ttl - 1);
      EXPECT_TRUE(ValidHeaderChecksum(out2[0]));
      EXPECT_TRUE(back.empty());
    } else {
      EXPECT_TRUE(out2.empty());
      ASSERT_EQ(back.size(), 1u);
      EXPECT_EQ(back[0].type, 11);
      EXPECT_EQ(back[0].code, 0);
      EXPECT_EQ(back[0].dst, kHostA);
    }
  }
  EXPECT_EQ(delivered_, 0);
}

TEST_F(IPv4ForwardTest, RefusedAddressesAreDroppedSilently) {
  const struct {
    const char* name;
    Address src, dst;
  } cases[] = {
      {"this-network source", V4(0, 0, 0, 5), kHostB},
      {"link-local source", V4(169, 254, 1, 1), kHostB},
      {"link-local destination", kHostA, V4(169, 254, 1, 1)},
      {"link-local multicast destination", kHostA, V4(224, 0, 0, 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inject(1, Pkt{.src = c.src, .dst = c.dst}.Build());
    for (NICID n = 1; n <= 3; n++) EXPECT_TRUE(Out(n).empty()) << "NIC " << n;
  }
}

TEST_F(IPv4ForwardTest, NoRouteDrawsNetworkUnreachable) {
  Inject(1, Pkt{.dst = V4(10, 9, 9, 9)}.Build());
  auto back = ICMPErrors(Out(1));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].type, 3);
  EXPECT_EQ(back[0].code, 0);
  EXPECT_TRUE(Out(2).empty());
}

// A don't-fragment TCP segment from kHostA to kHostB with `data` bytes from `stream` at `off`.
std::vector<uint8_t> TCPSegment(const std::vector<uint8_t>& stream, size_t off, size_t data,
                                uint8_t flags, uint16_t id) {
  std::vector<uint8_t> b(40 + data, 0);
  b[0] = 0x45;
  b[2] = static_cast<uint8_t>(b.size() >> 8);
  b[3] = static_cast<uint8_t>(b.size());
  b[4] = static_cast<uint8_t>(id >> 8);
  b[5] = static_cast<uint8_t>(id);
  b[6] = 0x40;  // don't fragment
  b[8] = 64;
  b[9] = 6;
  std::copy_n(kHostA.AsSlice().data(), 4, &b[12]);
  std::copy_n(kHostB.AsSlice().data(), 4, &b[16]);
  const uint32_t seq = 1000 + static_cast<uint32_t>(off);
  b[21] = 80;  // ports 80 -> 8080
  b[22] = 0x1f;
  b[23] = 0x90;
  for (int k = 0; k < 4; k++) b[24 + k] = static_cast<uint8_t>(seq >> (24 - 8 * k));
  b[31] = 1;  // ack 1
  b[32] = 5 << 4;
  b[33] = flags;
  b[34] = 0xff;  // window
  std::copy_n(stream.begin() + static_cast<long>(off), data, b.begin() + 40);
  const uint16_t ipsum = static_cast<uint16_t>(~checksum::Checksum(std::span(b).first(20), 0));
  b[10] = static_cast<uint8_t>(ipsum >> 8);
  b[11] = static_cast<uint8_t>(ipsum);
  const uint16_t pseudo =
      header::PseudoHeaderChecksum(6, kHostA, kHostB, static_cast<uint16_t>(b.size() - 20));
  const uint16_t sum = static_cast<uint16_t>(~checksum::Checksum(std::span(b).subspan(20), pseudo));
  b[36] = static_cast<uint8_t>(sum >> 8);
  b[37] = static_cast<uint8_t>(sum);
  return b;
}

// Receive offload on NIC 1 merges four full-sized don't-fragment segments into one packet larger
// than any link's MTU. Forwarded, it leaves as the segments it was made of: each fits the next
// link, carries a valid IP header and TCP checksum, and together they carry every byte in order.
// A next link too small for the segments themselves draws fragmentation needed.
TEST_F(IPv4ForwardTest, MergedDontFragmentSegmentsAreForwardedAsSegments) {
  const struct {
    const char* name;
    uint32_t out_mtu;
    bool forwarded;
  } cases[] = {{"segments fit", 1500, true}, {"segments too large", 1400, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(s_->SetGROTimeout(1, std::chrono::milliseconds(5)));
    links_[1]->mtu = c.out_mtu;
    constexpr size_t kMSS = 1460;
    std::vector<uint8_t> stream(3 * kMSS + 700);
    for (size_t k = 0; k < stream.size(); k++) stream[k] = static_cast<uint8_t>(k * 7 + 3);
    for (int k = 0; k < 3; k++) {
      Inject(1, TCPSegment(stream, k * kMSS, kMSS, header::TCPFlagAck, static_cast<uint16_t>(k)));
    }
    EXPECT_TRUE(Out(2).empty()) << "held for merging";
    // PSH ends the merge and passes the merged packet up.
    Inject(1, TCPSegment(stream, 3 * kMSS, 700, header::TCPFlagAck | header::TCPFlagPsh, 3));
    auto out = Out(2);
    auto back = ICMPErrors(Out(1));
    if (!c.forwarded) {
      EXPECT_TRUE(out.empty());
      ASSERT_EQ(back.size(), 1u);
      EXPECT_EQ(back[0].type, 3);
      EXPECT_EQ(back[0].code, 4);
      EXPECT_EQ(back[0].mtu, c.out_mtu);
      EXPECT_EQ(back[0].dst, kHostA);
      continue;
    }
    EXPECT_TRUE(back.empty()) << "no fragmentation needed for segments that fit";
    ASSERT_EQ(out.size(), 4u);
    std::vector<uint8_t> got;
    for (size_t k = 0; k < out.size(); k++) {
      SCOPED_TRACE(k);
      const auto& b = out[k];
      EXPECT_LE(b.size(), c.out_mtu);
      EXPECT_EQ(b.size(), 40 + (k < 3 ? kMSS : 700));
      EXPECT_EQ(b[2] << 8 | b[3], static_cast<int>(b.size()));
      EXPECT_EQ(b[6] & 0x40, 0x40) << "don't fragment kept";
      EXPECT_EQ(b[8], 63);
      EXPECT_TRUE(ValidHeaderChecksum(b));
      const uint16_t pseudo =
          header::PseudoHeaderChecksum(6, kHostA, kHostB, static_cast<uint16_t>(b.size() - 20));
      EXPECT_EQ(checksum::Checksum(std::span(b).subspan(20), pseudo), 0xffff) << "TCP checksum";
      const uint32_t seq = static_cast<uint32_t>(b[24] << 24 | b[25] << 16 | b[26] << 8 | b[27]);
      EXPECT_EQ(seq, 1000 + got.size());
      EXPECT_EQ(b[33] & header::TCPFlagPsh, k == 3 ? header::TCPFlagPsh : 0);
      got.insert(got.end(), b.begin() + 40, b.end());
    }
    EXPECT_EQ(got, stream);
  }
  EXPECT_EQ(delivered_, 0);
}

TEST_F(IPv4ForwardTest, DontFragmentTooLargeDrawsFragmentationNeededWithTheMTU) {
  links_[1]->mtu = 1000;
  Inject(1, Pkt{.df = true, .payload = 1200, .udpLength = 1200}.Build());
  EXPECT_TRUE(Out(2).empty());
  auto back = ICMPErrors(Out(1));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].type, 3);
  EXPECT_EQ(back[0].code, 4);
  EXPECT_EQ(back[0].mtu, 1000);

  // Without don't-fragment the same packet is fragmented on the way out, TTL lowered in each.
  Inject(1, Pkt{.payload = 1200, .udpLength = 1200}.Build());
  auto frags = Out(2);
  ASSERT_EQ(frags.size(), 2u);
  for (const auto& f : frags) {
    EXPECT_LE(f.size(), 1000u);
    EXPECT_EQ(f[8], 63);
    EXPECT_TRUE(ValidHeaderChecksum(f));
  }
  EXPECT_TRUE(ICMPErrors(Out(1)).empty());
}

TEST_F(IPv4ForwardTest, LinkErrorsBecomeForwardingErrorsWithoutICMP) {
  links_[1]->fail = ErrNoBufferSpace;
  Inject(1, Pkt{}.Build());
  EXPECT_TRUE(Out(1).empty());
}

TEST_F(IPv4ForwardTest, AnotherNICsAddressIsDeliveredThereWithoutAHop) {
  // TTL 1 suffices: the packet takes no further hop.
  Inject(1, Pkt{.dst = kAddr2, .ttl = 1}.Build());
  EXPECT_EQ(delivered_, 1);
  Inject(1, Pkt{.dst = kAddr3}.Build());
  EXPECT_EQ(delivered_, 2);
  EXPECT_TRUE(Out(2).empty());
  EXPECT_TRUE(Out(3).empty());
  EXPECT_TRUE(ICMPErrors(Out(1)).empty());
}

TEST_F(IPv4ForwardTest, RecordRouteIsFilledWithTheArrivalNICsAddress) {
  // Record route: type 7, length 11, pointer 4, two empty slots.
  std::vector<uint8_t> rr = {7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Inject(1, Pkt{.opts = rr}.Build());
  auto out = Out(2);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0][0] & 0xf, 8);
  EXPECT_EQ(out[0][22], 8);  // pointer moved past the first slot
  EXPECT_EQ(AddrFrom4Slice(std::span(out[0]).subspan(23, 4)), kAddr1);
  EXPECT_TRUE(ValidHeaderChecksum(out[0]));

  // A broken option draws a parameter problem and nothing is sent.
  std::vector<uint8_t> bad = {7, 11, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Inject(1, Pkt{.opts = bad}.Build());
  EXPECT_TRUE(Out(2).empty());
  auto back = ICMPErrors(Out(1));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].type, 12);
}

TEST_F(IPv4ForwardTest, SetForwardingJoinsAndLeavesAllRouters) {
  auto ep = EP(1);
  EXPECT_TRUE(ep->IsInGroup(header::IPv4AllRoutersGroup()));
  EXPECT_TRUE(ep->SetForwarding(true));  // already on: nothing changes
  EXPECT_TRUE(ep->IsInGroup(header::IPv4AllRoutersGroup()));
  EXPECT_TRUE(ep->SetForwarding(false));
  EXPECT_FALSE(ep->IsInGroup(header::IPv4AllRoutersGroup()));
  EXPECT_FALSE(ep->SetForwarding(false));
  Inject(1, Pkt{}.Build());
  EXPECT_TRUE(Out(2).empty());  // not forwarding
  EXPECT_TRUE(Out(1).empty());
}

TEST_F(IPv4ForwardTest, MulticastRouteErrors) {
  const stack::UnicastSourceAndMulticastDestination key{kHostA, kGroup};
  const stack::MulticastRoute route{1, {{2, 1}}};
  EXPECT_EQ(proto_->AddMulticastRoute(key, route), ErrNotPermitted);
  EXPECT_EQ(proto_->EnableMulticastForwarding(nullptr).err(), ErrInvalidOptionValue);
  auto disp = std::make_shared<Dispatcher>();
  EXPECT_EQ(proto_->EnableMulticastForwarding(disp), ErrorOr<bool>(false));
  EXPECT_EQ(proto_->EnableMulticastForwarding(std::make_shared<Dispatcher>()), ErrorOr<bool>(true));

  const struct {
    const char* name;
    stack::UnicastSourceAndMulticastDestination key;
    stack::MulticastRoute route;
    Error want;
  } cases[] = {
      {"link-local source", {V4(169, 254, 0, 1), kGroup}, route, ErrBadAddress},
      {"multicast source", {kGroup, kGroup}, route, ErrBadAddress},
      {"link-local group", {kHostA, V4(224, 0, 0, 1)}, route, ErrBadAddress},
      {"unicast destination", {kHostA, kHostB}, route, ErrBadAddress},
      {"no outgoing interface", key, {1, {}}, ErrMissingRequiredFields},
      {"unknown input", key, {9, {{2, 1}}}, ErrUnknownNICID},
      {"input is output", key, {1, {{2, 1}, {1, 1}}}, ErrMulticastInputCannotBeOutput},
      {"unknown output", key, {1, {{9, 1}}}, ErrUnknownNICID},
      {"valid", key, route, Error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proto_->AddMulticastRoute(c.key, c.route), c.want);
  }
  EXPECT_FALSE(proto_->MulticastRouteLastUsedTime(key).err());
  EXPECT_FALSE(proto_->RemoveMulticastRoute(key));
  EXPECT_EQ(proto_->RemoveMulticastRoute(key), ErrHostUnreachable);
  EXPECT_EQ(proto_->MulticastRouteLastUsedTime(key).err(), ErrHostUnreachable);
  EXPECT_EQ(proto_->RemoveMulticastRoute({V4(169, 254, 0, 1), kGroup}), ErrBadAddress);
}

TEST_F(IPv4ForwardTest, MulticastPendingThenForwardedAlongTheRoute) {
  auto disp = std::make_shared<Dispatcher>();
  ASSERT_FALSE(proto_->EnableMulticastForwarding(disp).err());
  ASSERT_FALSE(s_->SetNICMulticastForwarding(1, ProtocolNumber, true).err());
  ASSERT_FALSE(s_->SetNICMulticastForwarding(2, ProtocolNumber, true).err());

  // Two packets wait for the route; the dispatcher hears of the missing route once.
  Inject(1, Pkt{.dst = kGroup, .ttl = 10}.Build());
  Inject(1, Pkt{.dst = kGroup, .ttl = 11}.Build());
  ASSERT_EQ(disp->missing.size(), 1u);
  EXPECT_EQ(disp->missing[0].SourceAndDestination.Source, kHostA);
  EXPECT_EQ(disp->missing[0].InputInterface, 1u);
  EXPECT_TRUE(Out(2).empty());

  clock_->Advance(2s);
  const stack::UnicastSourceAndMulticastDestination key{kHostA, kGroup};
  // NIC 2 takes hop limits of 5 and more, NIC 3 anything with a hop left.
  ASSERT_FALSE(proto_->AddMulticastRoute(key, {1, {{2, 5}, {3, 0}}}));
  auto out2 = Out(2);
  ASSERT_EQ(out2.size(), 2u);
  EXPECT_EQ(out2[0][8], 9);  // arrival order, TTL lowered
  EXPECT_EQ(out2[1][8], 10);
  EXPECT_EQ(Out(3).size(), 2u);
  EXPECT_EQ(proto_->MulticastRouteLastUsedTime(key).value(), clock_->NowMonotonic());

  const struct {
    uint8_t ttl;
    size_t on2, on3;
  } cases[] = {{4, 0, 1}, {5, 1, 1}, {1, 0, 0}, {0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.ttl));
    Inject(1, Pkt{.dst = kGroup, .ttl = c.ttl}.Build());
    EXPECT_EQ(Out(2).size(), c.on2);
    auto out3 = Out(3);
    ASSERT_EQ(out3.size(), c.on3);
    if (c.on3) {
      EXPECT_EQ(out3[0][8], c.ttl - 1);
    }
    EXPECT_TRUE(ICMPErrors(Out(1)).empty());  // no ICMP errors for multicast
  }

  // The same flow arriving on the wrong NIC is reported and not forwarded.
  Inject(2, Pkt{.dst = kGroup}.Build());
  ASSERT_EQ(disp->unexpected.size(), 1u);
  EXPECT_EQ(disp->unexpected[0].second, 1u);
  EXPECT_EQ(disp->unexpected[0].first.InputInterface, 2u);
  EXPECT_TRUE(Out(3).empty());

  // Disabling removes the routes.
  proto_->DisableMulticastForwarding();
  EXPECT_EQ(proto_->MulticastRouteLastUsedTime(key).err(), ErrHostUnreachable);
}

TEST_F(IPv4ForwardTest, MulticastPendingQueueIsBounded) {
  auto disp = std::make_shared<Dispatcher>();
  ASSERT_FALSE(proto_->EnableMulticastForwarding(disp).err());
  ASSERT_FALSE(s_->SetNICMulticastForwarding(1, ProtocolNumber, true).err());
  for (int i = 0; i < 5; i++)
    Inject(1, Pkt{.dst = kGroup, .ttl = static_cast<uint8_t>(20 + i)}.Build());
  EXPECT_EQ(proto_->multicastRouteTable().PendingPacketCountForTesting(), 3u);
  // Routes installed after the pending packets expired forward none of them.
  clock_->Advance(11s);
  ASSERT_FALSE(proto_->AddMulticastRoute({kHostA, kGroup}, {1, {{2, 1}}}));
  EXPECT_TRUE(Out(2).empty());
}

// With local handling on, an error about a packet from another NIC's address loops back into the
// stack's own receive path instead of leaving on a link.
class IPv4LocalHandlingTest : public IPv4ForwardTest {
 protected:
  IPv4LocalHandlingTest() : IPv4ForwardTest(true) {}
};

TEST_F(IPv4LocalHandlingTest, ReassemblyTimeoutErrorLoopsBackWithoutHoldingTheTable) {
  // The reassembly table calls its timeout handler with its lock held; the time-exceeded error
  // that the handler sends to NIC 2's address comes back in through the receive path, which must
  // not reach the table again (an ICMP error is never a fragment).
  Inject(1, Pkt{.src = kAddr2, .dst = kAddr1, .mf = true, .payload = 16, .udpLength = 24}.Build());
  clock_->Advance(31s);
  for (NICID n = 1; n <= 3; n++) EXPECT_TRUE(Out(n).empty()) << "NIC " << n;
  // The table is free again: a whole datagram in two fragments is reassembled and delivered.
  Inject(1, Pkt{.src = kAddr2, .dst = kAddr1, .mf = true, .payload = 16, .udpLength = 24}.Build());
  Inject(1, Pkt{.src = kAddr2, .dst = kAddr1, .offset = 16, .payload = 8}.Build());
  EXPECT_EQ(delivered_, 1);
}

}  // namespace
}  // namespace pkg::tcpip::network::ipv4
