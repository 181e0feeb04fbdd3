/*
 * Drives an ARP endpoint through a stack that has a fake link below it and a fake clock beside it,
 * and checks the frames, neighbour entries and callbacks that result. Packets enter through
 * Deliver, which hands them to the stack's dispatcher, and answers come out through
 * CaptureLink::WritePackets, which stores them in frames. Resolution requests and address probes
 * leave when the clock is run, so a test calls RunDue before it looks for them. Several
 * table-driven tests call SetUp again for each case, so that a case starts with an empty neighbour
 * cache and no captured frames.
 */
#include "pkg/tcpip/network/arp/arp.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/header/arp.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/stack/testutil/minimal_ip.h"

namespace pkg::tcpip::network::arp {
namespace {

using stack::NeighborState;
using stack::testutil::kIPv4;

Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return AddrFrom4({a, b, c, d}); }
// The explicit length 5 is needed because the literal holds zero bytes: without it the string
// would end after the first byte. MAC(2) gives 02:00:00:00:00:02.
LinkAddress MAC(uint8_t last) {
  return LinkAddress(std::string("\x02\x00\x00\x00\x00", 5) + static_cast<char>(last));
}
const LinkAddress kOurMAC = MAC(0xaa);
const LinkAddress kBroadcast(std::string(6, '\xff'));

struct Frame {
  LinkAddress to;
  std::vector<uint8_t> bytes;
};

// Stands in for an Ethernet device: it keeps a copy of what the stack sends and exposes the
// dispatcher, through which a test plays the part of the network.
class CaptureLink : public stack::LinkEndpoint {
 public:
  uint32_t MTU() const override { return 1500; }
  // Enters the MTU expected of the ARP endpoint further down, 1500 - 14 - 28, although AddHeader
  // writes no such header.
  uint16_t MaxHeaderLength() const override { return 14; }
  tcpip::LinkAddress LinkAddress() const override { return kOurMAC; }
  stack::LinkEndpointCapabilities Capabilities() const override {
    return stack::ResolutionRequiredCapability;
  }
  void Attach(stack::NetworkDispatcher* d) override { dispatcher = d; }
  bool IsAttached() const override { return dispatcher != nullptr; }
  void Wait() override {}
  uint16_t ARPHardwareType() const override { return 1; }
  // Nothing is put in front of the packet, so a captured frame starts at the ARP header and is
  // exactly header::ARPSize bytes long.
  void AddHeader(stack::PacketBuffer*) override {}
  bool ParseHeader(stack::PacketBuffer*) override { return true; }
  stack::WritePacketsResult WritePackets(std::vector<stack::PacketBuffer*>& pkts) override {
    for (auto* p : pkts) {
      // The slices are flattened into a vector of the test's own, so a frame stays readable after
      // the stack has let go of the packet. The destination comes from the egress route, since no
      // link header carries it.
      std::vector<uint8_t> b;
      for (auto sl : p->AsSlices()) b.insert(b.end(), sl.begin(), sl.end());
      frames.push_back({p->EgressRoute.RemoteLinkAddress, std::move(b)});
    }
    return {static_cast<int>(pkts.size()), kNoError};
  }
  stack::NetworkDispatcher* dispatcher = nullptr;
  std::vector<Frame> frames;
};

std::vector<uint8_t> ARPBytes(uint16_t op, const LinkAddress& sha, const Address& spa,
                              const LinkAddress& tha, const Address& tpa) {
  std::vector<uint8_t> b(header::ARPSize);
  // The header is a view over b, so the setters and copies below fill the vector that is returned.
  header::ARP h(b);
  h.SetIPv4OverEthernet();
  h.SetOp(op);
  std::copy_n(sha.AsSlice().data(), 6, h.HardwareAddressSender().data());
  std::copy_n(spa.AsSlice().data(), 4, h.ProtocolAddressSender().data());
  std::copy_n(tha.AsSlice().data(), 6, h.HardwareAddressTarget().data());
  std::copy_n(tpa.AsSlice().data(), 4, h.ProtocolAddressTarget().data());
  return b;
}

class ARPTest : public ::testing::Test {
 protected:
  // Also called from inside tests to replace the stack, link and clock between cases. The stack
  // calls return an error that tests false on success, hence ASSERT_FALSE on the steps that must
  // work.
  void SetUp() override {
    clock_ = std::make_shared<FakeClock>();
    stack::Options o;
    o.NetworkProtocols = {stack::testutil::MinimalIPv4Factory(), NewProtocol};
    o.Clock = clock_;
    s_ = stack::Stack::New(std::move(o));
    link_ = std::make_shared<CaptureLink>();
    ASSERT_FALSE(s_->CreateNIC(1, link_));
    ASSERT_FALSE(s_->AddProtocolAddress(1, {kIPv4, {kOurs, 24}}));
  }
  // Plays the link's part for one received packet. The type tells the endpoint whether the frame
  // was addressed to this host or broadcast; the payload is the bare ARP packet. The test drops
  // its own reference once the dispatcher returns.
  void Deliver(const std::vector<uint8_t>& bytes, stack::PacketType type = stack::PacketHost) {
    auto* p = stack::NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(bytes)});
    p->PktType = type;
    p->NetworkProtocolNumber = ProtocolNumber;
    link_->dispatcher->DeliverNetworkPacket(ProtocolNumber, p);
    p->DecRef();
  }
  std::vector<stack::NeighborEntry> Neighbors() { return s_->Neighbors(1, kIPv4).value(); }
  // Looked up afresh on each call because SetUp replaces the stack: a pointer kept across it would
  // belong to the old one. The cast holds because NewProtocol is what SetUp registers for ARP.
  endpoint* ARP() {
    return static_cast<endpoint*>(s_->GetNIC(1)->GetNetworkEndpoint(ProtocolNumber).get());
  }

  // Assigned to NIC 1 with a 24-bit prefix, so kGuest is a neighbour on the same subnet.
  const Address kOurs = V4(198, 19, 248, 1);
  const Address kGuest = V4(198, 19, 248, 2);
  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<stack::Stack> s_;
  std::shared_ptr<CaptureLink> link_;
};

// Separates two effects of a request: whether it is answered, and whether its sender enters the
// neighbour cache. The announcement row shows that they are independent, as it teaches the cache
// without drawing a reply.
TEST_F(ARPTest, Requests) {
  struct Case {
    const char* name;
    bool spoofing;
    Address sender, target;
    bool want_reply;
    bool want_learnt;  // the neighbour cache has a Stale entry for the sender
  };
  const std::vector<Case> cases = {
      {"for our address", false, kGuest, kOurs, true, true},
      {"for another address", false, kGuest, V4(198, 19, 248, 9), false, false},
      {"for any address when spoofing", true, kGuest, V4(203, 0, 113, 9), true, true},
      {"a probe for the guest's own address", true, V4(0, 0, 0, 0), kGuest, false, false},
      {"an announcement", true, kGuest, kGuest, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_FALSE(s_->SetSpoofing(1, c.spoofing));
    Deliver(
        ARPBytes(header::ARPRequest, MAC(2), c.sender, LinkAddress(std::string(6, '\0')), c.target),
        stack::PacketBroadcast);
    auto n = Neighbors();
    if (c.want_learnt) {
      // Must stop the test on failure, since the lines below index n[0].
      ASSERT_EQ(n.size(), 1u);
      EXPECT_EQ(n[0].Addr, c.sender);
      EXPECT_EQ(n[0].LinkAddr, MAC(2));
      // A request shows where the sender is but not that it can hear us, so the entry starts as
      // Stale and not Reachable.
      EXPECT_EQ(n[0].State, NeighborState::Stale);
    } else {
      EXPECT_TRUE(n.empty());
    }
    if (!c.want_reply) {
      EXPECT_TRUE(link_->frames.empty());
      continue;
    }
    ASSERT_EQ(link_->frames.size(), 1u);
    const Frame& f = link_->frames[0];
    EXPECT_EQ(f.to, MAC(2)) << "sent to the requester";
    ASSERT_EQ(f.bytes.size(), header::ARPSize);
    // The ARP view takes a mutable buffer and f is const, so the checks run on a copy.
    std::vector<uint8_t> b = f.bytes;
    header::ARP r(b);
    EXPECT_TRUE(r.IsValid());
    EXPECT_EQ(r.Op(), header::ARPReply);
    EXPECT_EQ(LinkAddress(r.HardwareAddressSender()), kOurMAC);
    EXPECT_EQ(AddrFrom4Slice(r.ProtocolAddressSender()), c.target);
    EXPECT_EQ(LinkAddress(r.HardwareAddressTarget()), MAC(2));
    EXPECT_EQ(AddrFrom4Slice(r.ProtocolAddressTarget()), c.sender);
  }
}

// Damages one header field at a time in a request that is otherwise answered, so that silence can
// be put down to that field. Spoofing is on to rule out the target address as the reason.
TEST_F(ARPTest, MalformedAndUnknownPacketsAreIgnored) {
  ASSERT_FALSE(s_->SetSpoofing(1, true));
  auto good = ARPBytes(header::ARPRequest, MAC(2), kGuest, {}, kOurs);
  struct Case {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
  };
  // The offsets follow the ARP header: hardware type at 0, protocol type at 2, the two lengths at
  // 4 and 5, operation at 6, with 16-bit fields in network byte order. Writing {0, 3} at 6 gives
  // operation 3, which is neither request (1) nor reply (2).
  const std::vector<Case> cases = {{"hardware type 6", 0, {0, 6}},
                                   {"protocol type IPv6", 2, {0x86, 0xdd}},
                                   {"hardware length 8", 4, {8}},
                                   {"protocol length 16", 5, {16}},
                                   {"operation 3", 6, {0, 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = good;
    std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + c.offset);
    Deliver(b);
  }
  // One byte short of the 28-byte header.
  Deliver(std::vector<uint8_t>(good.begin(), good.begin() + 27));
  EXPECT_TRUE(link_->frames.empty());
  EXPECT_TRUE(Neighbors().empty());
  // A disabled endpoint answers nothing either.
  ARP()->Disable();
  // These are the undamaged bytes, so the endpoint's disabled state is what keeps it quiet. The
  // same bytes draw one reply after Enable, which also proves that the cases above started from a
  // valid request.
  Deliver(good);
  EXPECT_TRUE(link_->frames.empty());
  ASSERT_FALSE(ARP()->Enable());
  Deliver(good);
  EXPECT_EQ(link_->frames.size(), 1u);
}

// Runs one resolution twice, with the reply arriving as unicast and then as broadcast. The waiting
// caller gets the link address both times; the difference lies in the state of the cache entry.
TEST_F(ARPTest, RepliesConfirmSolicitedOnlyWhenUnicast) {
  for (auto type : {stack::PacketHost, stack::PacketBroadcast}) {
    SCOPED_TRACE(static_cast<int>(type));
    SetUp();
    std::vector<stack::LinkResolutionResult> got;
    // ErrWouldBlock means that the answer comes later through the callback. The request itself is
    // queued work, which RunDue lets out.
    ASSERT_EQ(s_->GetLinkAddress(1, kGuest, {}, kIPv4,
                                 [&](const stack::LinkResolutionResult& r) { got.push_back(r); }),
              ErrWouldBlock);
    clock_->RunDue();
    // Our request: broadcast, from our address, for the guest.
    ASSERT_EQ(link_->frames.size(), 1u);
    EXPECT_EQ(link_->frames[0].to, kBroadcast);
    std::vector<uint8_t> b = link_->frames[0].bytes;
    header::ARP req(b);
    EXPECT_EQ(req.Op(), header::ARPRequest);
    EXPECT_EQ(AddrFrom4Slice(req.ProtocolAddressSender()), kOurs);
    EXPECT_EQ(AddrFrom4Slice(req.ProtocolAddressTarget()), kGuest);
    EXPECT_EQ(LinkAddress(req.HardwareAddressTarget()), LinkAddress(std::string(6, '\0')));
    Deliver(ARPBytes(header::ARPReply, MAC(2), kGuest, kOurMAC, kOurs), type);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].LinkAddress, MAC(2));
    // A reply sent to us alone counts as the answer to our request and confirms the neighbour. A
    // broadcast one still supplies the address, but leaves the entry Stale.
    EXPECT_EQ(Neighbors()[0].State,
              type == stack::PacketHost ? NeighborState::Reachable : NeighborState::Stale);
  }
}

// The steps build on each other: the address is removed after the first check and spoofing is
// switched on after the second, so their order matters.
TEST_F(ARPTest, LinkAddressRequestErrors) {
  EXPECT_EQ(ARP()->LinkAddressRequest(kGuest, V4(10, 9, 9, 9), {}), ErrBadLocalAddress);
  ASSERT_FALSE(s_->RemoveAddress(1, kOurs));
  // With an empty local address the endpoint has to pick one itself, and the NIC has none left.
  EXPECT_EQ(ARP()->LinkAddressRequest(kGuest, {}, {}), ErrNetworkUnreachable);
  EXPECT_EQ(std::string(ErrNetworkUnreachable.String()), "network is unreachable");
  ASSERT_FALSE(s_->SetSpoofing(1, true));
  // Spoofing lets the same unassigned sender through.
  EXPECT_FALSE(ARP()->LinkAddressRequest(kGuest, V4(10, 9, 9, 9), MAC(2)));
  // One frame in total also shows that the two refused requests above sent nothing.
  ASSERT_EQ(link_->frames.size(), 1u);
  EXPECT_EQ(link_->frames[0].to, MAC(2)) << "unicast when the address is known";
}

TEST_F(ARPTest, StaticAddressesAndFixedAnswers) {
  struct Case {
    Address a;
    bool ok;
    LinkAddress want;
  };
  for (const Case& c :
       {Case{V4(224, 0, 0, 251), true, LinkAddress(std::string("\x01\x00\x5e\x00\x00\xfb", 6))},
        Case{V4(255, 255, 255, 255), true, kBroadcast}, Case{V4(10, 0, 0, 1), false, {}}}) {
    SCOPED_TRACE(c.a.String());
    auto [m, ok] = ARP()->ResolveStaticAddress(c.a);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(m, c.want);
  }
  auto* p = stack::NewPacketBuffer({});
  EXPECT_EQ(ARP()->WritePacket(nullptr, {}, p), ErrNotSupported);
  EXPECT_EQ(ARP()->WriteHeaderIncludedPacket(nullptr, p), ErrNotSupported);
  p->DecRef();
  // No transmissions have been configured on this endpoint, so the check is refused as disabled
  // and sends no probe, as the frames check below confirms.
  EXPECT_EQ(ARP()->CheckDuplicateAddress(kOurs, [](const internal::ip::DADResult&) {}),
            internal::ip::DADCheckAddressDisposition::kDisabled);
  EXPECT_TRUE(link_->frames.empty());
  // 1500 from the link, less 14 for its header and 28 for the ARP header, which is 1458.
  EXPECT_EQ(ARP()->MTU(), 1500u - 14 - 28);
  EXPECT_EQ(ARP()->LinkAddressProtocol(), kIPv4);
}

// While a candidate address is being checked, a reply that names it as sender proves that another
// host holds it.
TEST_F(ARPTest, ReplyEndsDuplicateAddressDetection) {
  ARP()->SetDADConfigurations(
      {.DupAddrDetectTransmits = 1, .RetransmitTimer = std::chrono::seconds(1)});
  std::vector<internal::ip::DADResult> got;
  const Address candidate = V4(198, 19, 248, 50);
  EXPECT_EQ(ARP()->CheckDuplicateAddress(
                candidate, [&](const internal::ip::DADResult& r) { got.push_back(r); }),
            internal::ip::DADCheckAddressDisposition::kStarting);
  // The first probe is due at once, so the clock needs no advance.
  clock_->RunDue();
  ASSERT_EQ(link_->frames.size(), 1u);
  std::vector<uint8_t> b = link_->frames[0].bytes;
  header::ARP probe(b);
  EXPECT_EQ(AddrFrom4Slice(probe.ProtocolAddressSender()), V4(0, 0, 0, 0)) << "a DAD probe";
  EXPECT_EQ(AddrFrom4Slice(probe.ProtocolAddressTarget()), candidate);
  // The clock has not moved since the probe, so the one-second wait is still open and the result
  // can come only from this reply.
  Deliver(ARPBytes(header::ARPReply, MAC(7), candidate, kOurMAC, V4(0, 0, 0, 0)));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, internal::ip::DADResult::Kind::kDupAddrDetected);
  EXPECT_EQ(got[0].HolderLinkAddress, MAC(7));
}

// Settings given through the NIC's detector interface: what a check then does, probe by probe,
// on the stack clock, and a change while a check runs.
TEST_F(ARPTest, DADConfigurationsThroughTheDetectorInterface) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    stack::DADConfigurations first;
    // Replaces `first` half a first interval into the check (none when 0 transmissions).
    stack::DADConfigurations then;
    stack::DADCheckAddressDisposition want;
    std::vector<Duration> wantProbes;  // when each probe leaves
    Duration wantDone;                 // when the handler hears success
  };
  // Success is reported one interval after the last probe: two probes a second apart leave at 0 s
  // and 1 s and finish at 2 s. In the last row the change comes at 0.5 s. The probe already set
  // for 1 s keeps its time and the count stays 3, but the 2 s interval then applies: probes at 1 s
  // and 1 + 2 = 3 s, success at 3 + 2 = 5 s.
  const Case cases[] = {
      {"disabled", {0, seconds(1)}, {}, stack::DADCheckAddressDisposition::kDisabled, {}, {}},
      {"two probes a second apart",
       {2, seconds(1)},
       {},
       stack::DADCheckAddressDisposition::kStarting,
       {seconds(0), seconds(1)},
       seconds(2)},
      {"an interval below 1 ms becomes 1 s",
       {2, std::chrono::microseconds(500)},
       {},
       stack::DADCheckAddressDisposition::kStarting,
       {seconds(0), seconds(1)},
       seconds(2)},
      {"a new interval applies from the next probe on",
       {3, seconds(1)},
       {5, seconds(2)},
       stack::DADCheckAddressDisposition::kStarting,
       {seconds(0), seconds(1), seconds(3)},
       seconds(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Held through the interface and not as an endpoint, so that the calls below take the
    // detector's virtual methods.
    stack::DuplicateAddressDetector* d = ARP();
    d->SetDADConfigurations(c.first);
    const MonotonicTime start = clock_->NowMonotonic();
    std::vector<Duration> done;
    EXPECT_EQ(d->CheckDuplicateAddress(V4(198, 19, 248, 70),
                                       [&](const stack::DADResult& r) {
                                         EXPECT_EQ(r.kind, stack::DADResult::Kind::kSucceeded);
                                         done.push_back(clock_->NowMonotonic().Sub(start));
                                       }),
              c.want);
    std::vector<Duration> probes;
    size_t seen = 0;
    // The expected times are multiples of the 250 ms step, so each is hit exactly. Running on to 8
    // s, past the latest success at 5 s, would expose a surplus probe or a second callback.
    for (Duration t{0}; t <= seconds(8); t += milliseconds(250)) {
      if (t == milliseconds(500) && c.then.DupAddrDetectTransmits != 0) {
        d->SetDADConfigurations(c.then);
      }
      // Due work runs before the clock moves on, so frames first seen here are dated t.
      clock_->RunDue();
      for (; seen < link_->frames.size(); seen++) probes.push_back(t);
      clock_->Advance(milliseconds(250));
    }
    EXPECT_EQ(probes, c.wantProbes);
    if (c.want == stack::DADCheckAddressDisposition::kDisabled) {
      EXPECT_TRUE(done.empty());
    } else {
      EXPECT_EQ(done, std::vector<Duration>{c.wantDone});
    }
  }
}

// The stack reaches a NIC's duplicate address detector and address lifetimes by the NIC's ID.
TEST_F(ARPTest, ChecksAndLifetimesThroughTheStack) {
  const Address candidate = V4(198, 19, 248, 60);
  std::vector<internal::ip::DADResult> got;
  auto handler = [&](const internal::ip::DADResult& r) { got.push_back(r); };
  auto disp = s_->CheckDuplicateAddress(1, kIPv4, candidate, handler);
  ASSERT_TRUE(disp);
  EXPECT_EQ(*disp, stack::DADCheckAddressDisposition::kDisabled);
  ARP()->SetDADConfigurations(
      {.DupAddrDetectTransmits = 1, .RetransmitTimer = std::chrono::seconds(1)});
  // The second call joins the check that the first one started: it sends no probes of its own, but
  // its handler is kept too.
  EXPECT_EQ(*s_->CheckDuplicateAddress(1, kIPv4, candidate, handler),
            stack::DADCheckAddressDisposition::kStarting);
  EXPECT_EQ(*s_->CheckDuplicateAddress(1, kIPv4, candidate, handler),
            stack::DADCheckAddressDisposition::kAlreadyRunning);
  EXPECT_EQ(s_->CheckDuplicateAddress(1, 0x86dd, candidate, handler).error(), ErrNotSupported)
      << "no detector for IPv6 on this stack";
  EXPECT_EQ(s_->CheckDuplicateAddress(9, kIPv4, candidate, handler).error(), ErrUnknownNICID);
  clock_->RunDue();
  clock_->Advance(std::chrono::seconds(1));
  // Two and not more: the handlers passed to the disabled call and to the two failing calls are
  // not run.
  ASSERT_EQ(got.size(), 2u) << "both handlers of the one check";
  EXPECT_EQ(got[0].kind, internal::ip::DADResult::Kind::kSucceeded);
  EXPECT_EQ(got[1].kind, internal::ip::DADResult::Kind::kSucceeded);

  const stack::AddressLifetimes deprecated{.Deprecated = true};
  EXPECT_EQ(s_->SetAddressLifetimes(1, kOurs, deprecated), kNoError);
  stack::AddressableEndpoint* a = s_->GetNIC(1)->GetNetworkEndpoint(kIPv4)->Addressable();
  ASSERT_NE(a, nullptr);
  // Fetches the address entry to read back the lifetimes just set. The entry comes with a
  // reference, which DecRef returns.
  auto e =
      a->AcquireAssignedAddress(kOurs, false, stack::PrimaryEndpointBehavior::NeverPrimaryEndpoint);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Lifetimes().Deprecated);
  e->DecRef();
  // kGuest is not assigned to NIC 1, which is a different error from the unknown NIC below.
  EXPECT_EQ(s_->SetAddressLifetimes(1, kGuest, deprecated), ErrBadLocalAddress);
  EXPECT_EQ(s_->SetAddressLifetimes(9, kOurs, deprecated), ErrUnknownNICID);
}

}  // namespace
}  // namespace pkg::tcpip::network::arp
