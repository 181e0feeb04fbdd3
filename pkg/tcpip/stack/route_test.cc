// Routes, route selection, NIC neighbour caches and the queue of packets waiting for link
// resolution, through a stack on a recording link that needs link addresses.
#include "pkg/tcpip/stack/route.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/stack/testutil/minimal_ip.h"

namespace pkg::tcpip::stack {
namespace {

using std::chrono::seconds;
using testutil::kIPv4;
using testutil::kIPv6;

// The fake resolver registers under a number of its own, apart from kIPv4, because each stack here
// holds it beside the IPv4 protocol. The link to IPv4 is made by LinkAddressProtocol below, not by
// this number.
constexpr NetworkProtocolNumber kResolverProto = 0x0806;

Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return AddrFrom4({a, b, c, d}); }
Address V6(std::array<uint8_t, 16> b) { return AddrFrom16(b); }
// The length 5 is passed because the literal holds zero bytes: without it the string would end
// after 0x02 and the address would be two bytes long. MAC(2) gives 02:00:00:00:00:02.
LinkAddress MAC(uint8_t last) {
  return LinkAddress(std::string("\x02\x00\x00\x00\x00", 5) + static_cast<char>(last));
}
const LinkAddress kBroadcastMAC(std::string(6, '\xff'));

struct Written {
  RouteInfo route;
  PacketType type;
  uint8_t tag;  // the last payload byte
};

// Records every packet written; needs link addresses unless told otherwise.
class RecordingLink : public LinkEndpoint {
 public:
  uint32_t MTU() const override { return 1500; }
  uint16_t MaxHeaderLength() const override { return 14; }
  tcpip::LinkAddress LinkAddress() const override { return MAC(0xaa); }
  LinkEndpointCapabilities Capabilities() const override { return caps; }
  void Attach(NetworkDispatcher* d) override { dispatcher = d; }
  bool IsAttached() const override { return dispatcher != nullptr; }
  void Wait() override {}
  uint16_t ARPHardwareType() const override { return 1; }
  void AddHeader(PacketBuffer*) override {}
  bool ParseHeader(PacketBuffer*) override { return true; }
  // Copies the route, the type and the tag under the lock and keeps no packet pointer, since a
  // packet may be released once the call returns. The whole batch is reported as written, so no
  // test here sees a partial write.
  WritePacketsResult WritePackets(std::vector<PacketBuffer*>& pkts) override {
    std::lock_guard l(mu);
    for (auto* p : pkts) {
      uint8_t tag = 0;
      for (auto sl : p->AsSlices()) {
        // Later slices overwrite earlier ones and empty ones are passed over, so the tag is the
        // last byte of the packet whatever headers stand in front. A header followed by the
        // payload byte 7 gives tag 7.
        if (!sl.empty()) tag = sl.back();
      }
      written.push_back({p->EgressRoute, p->PktType, tag});
    }
    return {static_cast<int>(pkts.size()), kNoError};
  }
  // Returns a copy, so a test can walk the list without the lock while other threads still append
  // to it.
  std::vector<Written> Written_() {
    std::lock_guard l(mu);
    return written;
  }

  // Tests that want other capabilities set them before CreateNIC, so that the NIC is built on the
  // final value.
  LinkEndpointCapabilities caps = ResolutionRequiredCapability;
  NetworkDispatcher* dispatcher = nullptr;
  std::mutex mu;
  std::vector<Written> written;
};

// A link-address resolver for IPv4 that records its requests, as ARP would send them.
class FakeResolver : public NetworkEndpoint, public LinkAddressResolver {
 public:
  Error Enable() override { return kNoError; }
  bool Enabled() const override { return true; }
  void Disable() override {}
  void Close() override {}
  uint8_t DefaultTTL() const override { return 0; }
  uint32_t MTU() const override { return 0; }
  uint16_t MaxHeaderLength() const override { return 0; }
  tcpip::NetworkProtocolNumber NetworkProtocolNumber() const override { return kResolverProto; }
  void HandlePacket(PacketBuffer*) override {}
  Error WritePacket(Route*, const NetworkHeaderParams&, PacketBuffer*) override {
    return ErrNotSupported;
  }
  Error WriteHeaderIncludedPacket(Route*, PacketBuffer*) override { return ErrNotSupported; }
  NetworkEndpointStats* Stats() override { return &stats_; }

  // Only records the request and sends no answer. A resolution therefore stays pending until a
  // test supplies the answer through HandleNeighborConfirmation or HandleNeighborProbe, or until
  // the probes run out. An empty `remote` stands for a broadcast request.
  Error LinkAddressRequest(const Address& target, const Address& local,
                           const tcpip::LinkAddress& remote) override {
    std::lock_guard l(mu);
    requests.push_back({target, local, remote});
    return kNoError;
  }
  std::pair<tcpip::LinkAddress, bool> ResolveStaticAddress(const Address& a) override {
    if (a == header::IPv4Broadcast()) return {kBroadcastMAC, true};
    // The length is tested first, so the IPv4 multicast test sees four-byte addresses only; an
    // IPv6 or empty address falls through to the false result.
    if (a.Len() == 4 && header::IsV4MulticastAddress(a)) {
      return {header::EthernetAddressFromMulticastIPv4Address(a), true};
    }
    return {{}, false};
  }
  // Names the protocol whose addresses are resolved, which differs from the number the endpoint
  // itself has: it is registered as kResolverProto but serves kIPv4.
  tcpip::NetworkProtocolNumber LinkAddressProtocol() const override { return kIPv4; }

  struct Request {
    Address target, local;
    tcpip::LinkAddress remote;
  };
  std::vector<Request> Requests() {
    std::lock_guard l(mu);
    return requests;
  }
  std::mutex mu;
  std::vector<Request> requests;

 private:
  NetworkEndpointStats stats_;
};

class FakeResolverProtocol : public NetworkProtocol {
 public:
  tcpip::NetworkProtocolNumber Number() const override { return kResolverProto; }
  int MinimumPacketSize() const override { return 28; }
  // The list shares ownership with the stack, so tests can read the recorded requests at any time.
  // It is in order of creation, and RouteTest::Resolver takes the first, the one of NIC 1, which
  // Make creates before any other.
  std::shared_ptr<NetworkEndpoint> NewEndpoint(NetworkInterface*, TransportDispatcher*) override {
    auto e = std::make_shared<FakeResolver>();
    endpoints.push_back(e);
    return e;
  }
  ParsedNetwork Parse(PacketBuffer*) override { return {}; }
  std::pair<Address, Address> ParseAddresses(std::span<const uint8_t>) const override { return {}; }
  Error Option(GettableNetworkProtocolOption&) override { return ErrUnknownProtocolOption; }
  Error SetOption(SettableNetworkProtocolOption&) override { return ErrUnknownProtocolOption; }
  std::vector<std::shared_ptr<FakeResolver>> endpoints;
};

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(false); }

  void Make(bool handle_local) {
    s.reset();
    clock = std::make_shared<FakeClock>();
    res = std::make_shared<FakeResolverProtocol>();
    Options o;
    o.NetworkProtocols = {testutil::MinimalIPv4Factory(&ip4), testutil::MinimalIPv6Factory(),
                          [this](Stack*) { return res; }};
    o.Clock = clock;
    o.HandleLocal = handle_local;
    s = Stack::New(std::move(o));
    link = std::make_shared<RecordingLink>();
    // An Error tests true when there is an error, so ASSERT_FALSE is the check for success here
    // and in the tests below.
    ASSERT_FALSE(s->CreateNIC(1, link));
    ASSERT_FALSE(s->AddProtocolAddress(1, {kIPv4, {kLocal, 24}}));
    s->SetRouteTable({{AddressWithPrefix{kLocal, 24}.Subnet(), {}, 1}});
  }

  // A failed look-up is recorded as a test failure and gives null, but does not end the test, so a
  // caller that goes on to use the route checks it first. An `id` of 0 names no NIC, and an empty
  // `local` lets the stack choose the source address.
  std::shared_ptr<Route> Find(const Address& remote, NICID id = 0, Address local = {}) {
    ErrorOr<std::shared_ptr<Route>> r = s->FindRoute(id, local, remote, kIPv4, false);
    EXPECT_TRUE(r) << r.err().String();
    return r.value_or(nullptr);
  }
  FakeResolver* Resolver() { return res->endpoints[0].get(); }

  // A packet tagged by its one payload byte; counts its releases.
  PacketBuffer* Packet(uint8_t tag) {
    // The caller owns one reference and drops it with DecRef. A parked packet is held by a
    // reference of the queue, so `released` goes up when the last holder lets go, not when the
    // sender does.
    const uint8_t b[1] = {tag};
    return NewPacketBuffer({.ReserveHeaderBytes = 80,
                            .Payload = buffer::Buffer::MakeWithData(b),
                            .OnRelease = [this] { released++; }});
  }
  // Writes `n` tagged packets through `r`; each must be taken (parked or sent).
  void Send(Route* r, int n, int first_tag = 0) {
    for (int i = 0; i < n; i++) {
      // Tags are one byte and wrap: in a run of 257 packets the last one, i = 256, has tag 0
      // again, like the first.
      PacketBuffer* p = Packet(static_cast<uint8_t>(first_tag + i));
      // A parked packet counts as taken: the write returns no error, and the ErrWouldBlock of the
      // pending resolution does not reach the sender. The first two values are the protocol, 17,
      // and the TTL, 64.
      EXPECT_FALSE(r->WritePacket({17, 64, 0}, p));
      p->DecRef();
    }
  }
  std::vector<uint8_t> Tags() {
    std::vector<uint8_t> out;
    for (auto& w : link->Written_()) out.push_back(w.tag);
    return out;
  }
  // Counts the packets that the IP endpoint was told could not be resolved. The fixture holds the
  // protocol itself, which lets a test read the count even after the NIC is removed.
  int LinkResolutionFailures() { return ip4->Endpoints()[0]->link_resolution_failures.load(); }

  const Address kLocal = V4(10, 0, 0, 1);
  const Address kPeer = V4(10, 0, 0, 2);
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<testutil::MinimalIPProtocol> ip4;
  std::shared_ptr<FakeResolverProtocol> res;
  // Declared after the clock and the two protocols, so it is destroyed before them.
  std::unique_ptr<Stack> s;
  std::shared_ptr<RecordingLink> link;
  std::atomic<int> released{0};
};

// ---- Loop and resolution rules ---------------------------------------------------------------

TEST_F(RouteTest, LoopAndStaticResolutionRules) {
  // One row gives the addresses and options of a route and what must hold as soon as it is built:
  // its loop bits, the link address known without asking, and whether a resolution is still
  // needed.
  struct Case {
    const char* name;
    Address local;  // assigned as local/prefix
    int prefix;
    Address remote;
    bool handle_local;
    bool multicast_loop;
    LinkEndpointCapabilities caps;
    PacketLooping want_loop;
    LinkAddress want_link;  // resolved at construction
    bool want_resolution_required;
  };
  const auto res_req = ResolutionRequiredCapability;
  const std::vector<Case> cases = {
      {"to itself with local handling",
       kLocal,
       24,
       kLocal,
       true,
       false,
       res_req,
       PacketLoop,
       {},
       false},
      {"to itself without", kLocal, 24, kLocal, false, false, res_req, PacketOut, MAC(0xaa), false},
      {"subnet broadcast", kLocal, 24, V4(10, 0, 0, 255), false, false, res_req,
       PacketOut | PacketLoop, kBroadcastMAC, false},
      {"limited broadcast", kLocal, 24, header::IPv4Broadcast(), false, false, res_req,
       PacketOut | PacketLoop, kBroadcastMAC, false},
      {"multicast with loop", kLocal, 24, V4(224, 0, 0, 251), false, true, res_req,
       PacketOut | PacketLoop, LinkAddress(std::string("\x01\x00\x5e\x00\x00\xfb", 6)), false},
      {"multicast without loop", kLocal, 24, V4(224, 0, 0, 251), false, false, res_req, PacketOut,
       LinkAddress(std::string("\x01\x00\x5e\x00\x00\xfb", 6)), false},
      {"/31 has no broadcast",
       V4(10, 0, 0, 2),
       31,
       V4(10, 0, 0, 3),
       false,
       false,
       res_req,
       PacketOut,
       {},
       true},
      {"/32 has no broadcast",
       V4(10, 0, 0, 2),
       32,
       V4(10, 0, 0, 255),
       false,
       false,
       res_req,
       PacketOut,
       {},
       true},
      {"on-link peer", kLocal, 24, kPeer, false, false, res_req, PacketOut, {}, true},
      {"link needs no addresses", kLocal, 24, kPeer, false, false, 0, PacketOut, {}, false},
      {"loopback link", kLocal, 24, kLocal, true, false, LoopbackCapability | res_req, PacketOut,
       MAC(0xaa), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own stack, because local handling and the link's capabilities are settled
    // before the NIC exists.
    clock = std::make_shared<FakeClock>();
    Options o;
    o.NetworkProtocols = {testutil::MinimalIPv4Factory(),
                          [](Stack*) { return std::make_shared<FakeResolverProtocol>(); }};
    o.Clock = clock;
    o.HandleLocal = c.handle_local;
    s = Stack::New(std::move(o));
    link = std::make_shared<RecordingLink>();
    link->caps = c.caps;
    ASSERT_FALSE(s->CreateNIC(1, link));
    ASSERT_FALSE(s->AddProtocolAddress(1, {kIPv4, {c.local, c.prefix}}));
    auto nic = s->GetNIC(1);
    // The reference acquired here passes to makeRoute, which takes it over, so the test does not
    // drop it itself.
    auto entry = nic->GetNetworkEndpoint(kIPv4)->Addressable()->AcquireAssignedAddress(
        c.local, false, PrimaryEndpointBehavior::NeverPrimaryEndpoint);
    ASSERT_TRUE(entry);
    // The route is built directly and not looked up, so a row needs no route table and can pair
    // any local address with any remote one.
    auto r = Route::makeRoute(kIPv4, {}, c.local, c.remote, nic, nic, entry, c.handle_local,
                              c.multicast_loop);
    EXPECT_EQ(r->Loop(), c.want_loop);
    EXPECT_EQ(r->RemoteLinkAddress(), c.want_link) << r->RemoteLinkAddress().String();
    EXPECT_EQ(r->IsResolutionRequired(), c.want_resolution_required);
    // The loop value is compared as a whole: a broadcast route with PacketOut | PacketLoop also
    // leaves on the link and still needs its checksum, while a route with PacketLoop alone does
    // not.
    EXPECT_EQ(r->RequiresTXTransportChecksum(),
              c.want_loop != PacketLoop && (c.caps & LoopbackCapability) == 0);
    if (!c.want_resolution_required) {
      auto [ri, q, err] = r->resolvedFieldsOrPending(nullptr);
      EXPECT_FALSE(err) << "no ErrWouldBlock where nothing is resolved";
      EXPECT_FALSE(q);
    }
    // The route goes before the stack, so it gives back its address entry while the stack that
    // made it still exists.
    r.reset();
    s.reset();
  }
}

// A recording link that also offers segmentation offload.
class GSOLink : public RecordingLink, public GSOEndpoint {
 public:
  // The type is written stack::SupportedGSO because inside the class the method of the same name
  // hides it.
  GSOLink(stack::SupportedGSO kind, uint32_t max) : kind_(kind), max_(max) {}
  uint32_t GSOMaxSize() const override { return max_; }
  stack::SupportedGSO SupportedGSO() const override { return kind_; }

 private:
  const stack::SupportedGSO kind_;
  const uint32_t max_;
};

// What a route reports of its outgoing link's segmentation offload.
TEST(RouteGSOTest, QueriesFollowTheOutgoingLink) {
  struct Case {
    const char* name;
    std::shared_ptr<RecordingLink> link;
    uint32_t wantMax;
    bool wantHost, wantStack;
  };
  // The second row keeps the size and the kind apart: a link of kind none that reports 9000 still
  // yields 9000, while both capability queries are false. A link that is no GSOEndpoint yields 0.
  const Case cases[] = {
      {"link without offload", std::make_shared<RecordingLink>(), 0, false, false},
      {"offload of kind none", std::make_shared<GSOLink>(SupportedGSO::GSONotSupported, 9000), 9000,
       false, false},
      {"host offload", std::make_shared<GSOLink>(SupportedGSO::HostGSOSupported, 65517), 65517,
       true, false},
      {"the stack's own", std::make_shared<GSOLink>(SupportedGSO::PellitonGSOSupported, 65535),
       65535, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.NetworkProtocols = {testutil::MinimalIPv4Factory()};
    o.Clock = std::make_shared<FakeClock>();
    auto s = Stack::New(std::move(o));
    // Without the resolution capability the link needs no link addresses, which is why this stack
    // can do without the resolver protocol.
    c.link->caps = 0;
    ASSERT_FALSE(s->CreateNIC(1, c.link));
    ASSERT_FALSE(s->AddProtocolAddress(1, {kIPv4, {V4(10, 0, 0, 1), 24}}));
    s->SetRouteTable({{AddressWithPrefix{V4(10, 0, 0, 0), 24}.Subnet(), {}, 1}});
    ErrorOr<std::shared_ptr<Route>> r = s->FindRoute(0, {}, V4(10, 0, 0, 2), kIPv4, false);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->GSOMaxSize(), c.wantMax);
    EXPECT_EQ((*r)->HasHostGSOCapability(), c.wantHost);
    EXPECT_EQ((*r)->HasPellitonGSOCapability(), c.wantStack);
  }
}

TEST_F(RouteTest, LocalRouteWithLocalHandling) {
  // Replaces the stack from SetUp. With local handling a route to the NIC's own address is looped
  // inside the stack and does not touch the link, so it needs neither a link address nor a
  // transport checksum.
  Make(true);
  auto r = Find(kLocal);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Loop(), PacketLoop);
  EXPECT_FALSE(r->IsResolutionRequired());
  EXPECT_FALSE(r->RequiresTXTransportChecksum());
}

TEST_F(RouteTest, GatewayIsResolvedNotRemote) {
  const Address gw = V4(10, 0, 0, 254);
  s->SetRouteTable({{AddressWithPrefix{V4(0, 0, 0, 0), 0}.Subnet(), gw, 1}});
  auto r = Find(V4(192, 0, 2, 77));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->NextHop(), gw);
  EXPECT_EQ(r->RemoteLinkAddress(), LinkAddress());
  std::vector<ResolvedFieldsResult> got;
  auto [ri, q, err] =
      r->resolvedFieldsOrPending([&](const ResolvedFieldsResult& x) { got.push_back(x); });
  EXPECT_EQ(err, ErrWouldBlock);
  ASSERT_TRUE(q);
  clock->RunDue();
  auto reqs = Resolver()->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, gw);
  EXPECT_EQ(reqs[0].local, kLocal);
  EXPECT_EQ(reqs[0].remote, LinkAddress()) << "broadcast";
  EXPECT_TRUE(got.empty());
  // The callback runs inside this call: the result is there without running the clock again.
  // Parked packets differ, as they are written on a later task.
  ASSERT_FALSE(s->GetNIC(1)->HandleNeighborConfirmation(kIPv4, gw, MAC(0x54), {.Solicited = true}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].Err);
  // The two fields belong to different hosts: the link address is the gateway's, while the remote
  // address is still the final destination.
  EXPECT_EQ(got[0].RouteInfo.RemoteLinkAddress, MAC(0x54));
  EXPECT_EQ(got[0].RouteInfo.RemoteAddress, V4(192, 0, 2, 77));
  // The cached entry answers from now on, without the cache's map.
  auto [ri2, q2, err2] = r->resolvedFieldsOrPending(nullptr);
  EXPECT_FALSE(err2);
  EXPECT_EQ(ri2.RemoteLinkAddress, MAC(0x54));
  EXPECT_EQ(r->RemoteLinkAddress(), LinkAddress()) << "the route's own address stays empty";
}

TEST_F(RouteTest, StaleCachedEntryIsAskedAgainAndAnswersAtOnce) {
  auto r = Find(kPeer);
  (void)r->resolvedFieldsOrPending(nullptr);
  ASSERT_FALSE(s->GetNIC(1)->HandleNeighborConfirmation(kIPv4, kPeer, MAC(2), {.Solicited = true}));
  // The reachable time is drawn at random around a base of 30 s, at most 1.5 times as long, so 45
  // s is the longest and 46 s is enough to leave the entry Stale.
  clock->Advance(seconds(46));  // past any reachable time
  std::vector<NeighborEntry> n = s->Neighbors(1, kIPv4).value_or(std::vector<NeighborEntry>{});
  ASSERT_EQ(n.size(), 1u);
  ASSERT_EQ(n[0].State, NeighborState::Stale);
  // A Stale entry still gives its address at once, so sending does not wait. Being used moves it
  // to Delay, where it would be probed unless someone confirms the neighbour in time.
  auto [ri, q, rerr] = r->resolvedFieldsOrPending(nullptr);
  EXPECT_FALSE(rerr);
  EXPECT_EQ(ri.RemoteLinkAddress, MAC(2));
  EXPECT_EQ(s->Neighbors(1, kIPv4).value()[0].State, NeighborState::Delay);
  // ConfirmReachable on the Delay entry makes it Reachable and cancels the probe.
  r->ConfirmReachable();
  EXPECT_EQ(s->Neighbors(1, kIPv4).value()[0].State, NeighborState::Reachable);
  // The count is taken after the confirmation. Six seconds outlast the usual Delay period of five,
  // so a probe that had not been cancelled would show up as one more request.
  const size_t reqs = Resolver()->Requests().size();
  clock->Advance(seconds(6));
  EXPECT_EQ(Resolver()->Requests().size(), reqs);
}

TEST_F(RouteTest, RemovedNeighbourEntryStaysValidForTheRoute) {
  auto r = Find(kPeer);
  (void)r->resolvedFieldsOrPending(nullptr);
  ASSERT_FALSE(s->GetNIC(1)->HandleNeighborConfirmation(kIPv4, kPeer, MAC(2), {.Solicited = true}));
  EXPECT_FALSE(r->resolvedFieldsOrPending(nullptr).Err);
  // Removal takes the entry out of the cache, but the route shares its ownership, so the cached
  // pointer stays valid. The second removal finds nothing and gives ErrBadAddress.
  ASSERT_FALSE(s->RemoveNeighbor(1, kIPv4, kPeer));
  EXPECT_EQ(s->RemoveNeighbor(1, kIPv4, kPeer), ErrBadAddress);
  // The cached entry is Unknown now: the next resolution asks the cache again.
  auto [ri, q, err] = r->resolvedFieldsOrPending(nullptr);
  EXPECT_EQ(err, ErrWouldBlock);
}

TEST_F(RouteTest, ValidityIsTestedOnEveryWrite) {
  auto r = Find(kPeer);
  // The static entry makes the link address known from the start, so the result of a write depends
  // on the route's validity alone and no packet is parked.
  ASSERT_FALSE(s->AddStaticNeighbor(1, kIPv4, kPeer, MAC(2)));
  ASSERT_FALSE(s->DisableNIC(1));
  PacketBuffer* p = Packet(1);
  // A refused write sends nothing and leaves the caller's reference alone, so the same packet can
  // be written again below once the NIC is back.
  EXPECT_EQ(r->WritePacket({17, 64, 0}, p), ErrInvalidEndpointState);
  ASSERT_FALSE(s->EnableNIC(1));
  // Disabling cleared the neighbour cache, static entries too.
  EXPECT_TRUE(s->Neighbors(1, kIPv4).value().empty());
  // Without this second entry the next write would also succeed, but the packet would be parked
  // and the link would have recorded nothing.
  ASSERT_FALSE(s->AddStaticNeighbor(1, kIPv4, kPeer, MAC(2)));
  EXPECT_FALSE(r->WritePacket({17, 64, 0}, p));
  p->DecRef();
  auto w = link->Written_();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].route.RemoteLinkAddress, MAC(2));
  EXPECT_EQ(w[0].type, PacketOutgoing);
}

TEST_F(RouteTest, ConstructWithEmptyRemoteRoutesToLocal) {
  auto nic = s->GetNIC(1);
  auto e = nic->GetNetworkEndpoint(kIPv4)->Addressable()->AcquireAssignedAddress(
      kLocal, false, PrimaryEndpointBehavior::NeverPrimaryEndpoint);
  // Gateway, local and remote are all empty: the local address is filled in from the entry, then
  // the remote from the local one, so both become 10.0.0.1. The route takes over the reference on
  // `e`.
  auto r = Route::constructAndValidateRoute(kIPv4, e, nic, nic, {}, {}, {}, false, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->RemoteAddress(), kLocal);
  EXPECT_EQ(r->LocalAddress(), kLocal);
}

TEST_F(RouteTest, ReferencesOnTheLocalAddress) {
  // A temporary address lives while routes hold it.
  ASSERT_FALSE(s->SetSpoofing(1, true));
  const Address spoofed = V4(10, 0, 0, 99);
  auto r = Find(kPeer, 0, spoofed);
  ASSERT_TRUE(r);
  auto a = s->GetNIC(1)->GetNetworkEndpoint(kIPv4)->Addressable();
  // Tells whether the address still exists by taking a reference and dropping it at once, which
  // leaves the count as it was. This look-up does not create the address: it gives null after the
  // last release although spoofing is still on.
  auto held = [&] {
    auto e =
        a->AcquireAssignedAddress(spoofed, false, PrimaryEndpointBehavior::NeverPrimaryEndpoint);
    if (e) e->DecRef();
    return e != nullptr;
  };
  EXPECT_TRUE(held());
  // The route starts with one reference; this makes two, the next Release leaves one and the
  // address stays, and the one after that leaves none and the temporary address goes.
  r->Acquire();
  r->Release();
  EXPECT_TRUE(held()) << "one holder left";
  r->Release();
  EXPECT_FALSE(held()) << "the last holder let go";
  r->Release();  // nothing more to drop
}

// ---- Packets waiting for resolution ------------------------------------------------------------

TEST_F(RouteTest, ParkedPacketsLeaveInOrderOnceResolved) {
  auto r = Find(kPeer);
  Send(r.get(), 3);
  EXPECT_TRUE(link->Written_().empty()) << "nothing leaves before the address is known";
  EXPECT_EQ(s->GetNIC(1)->PendingLinkResolutionPackets(), 3u);
  // Runs the work already queued on the fake clock. The three packets share one next hop, so they
  // wait on the same resolution.
  clock->RunDue();
  ASSERT_EQ(Resolver()->Requests().size(), 1u) << "one resolution for all three";
  ASSERT_FALSE(s->GetNIC(1)->HandleNeighborConfirmation(kIPv4, kPeer, MAC(2), {.Solicited = true}));
  EXPECT_TRUE(link->Written_().empty()) << "written on a task of their own";
  clock->RunDue();
  EXPECT_EQ(Tags(), (std::vector<uint8_t>{0, 1, 2}));
  // The link address is put into the route fields when a packet leaves the queue: it was unknown
  // when these were parked.
  for (auto& w : link->Written_()) EXPECT_EQ(w.route.RemoteLinkAddress, MAC(2));
  EXPECT_EQ(released.load(), 3);
  // Now resolved: the next packet leaves at once.
  Send(r.get(), 1, 3);
  EXPECT_EQ(Tags().size(), 4u);
}

TEST_F(RouteTest, At257PacketsTheOldestIsGivenUp) {
  auto r = Find(kPeer);
  // One resolution holds at most 256 packets. The 257th pushes out packet 0, which is released at
  // once, before any clock work runs, while the new packet itself is still taken.
  Send(r.get(), 257);
  EXPECT_EQ(released.load(), 1) << "the first packet was dropped";
  EXPECT_EQ(s->GetNIC(1)->PendingLinkResolutionPackets(), 256u);
  clock->RunDue();
  ASSERT_FALSE(s->GetNIC(1)->HandleNeighborConfirmation(kIPv4, kPeer, MAC(2), {.Solicited = true}));
  clock->RunDue();
  auto tags = Tags();
  ASSERT_EQ(tags.size(), 256u) << "the dropped packet is never written";
  // The survivors are packets 1 to 256 in order. The cast matters for the last: i = 255 expects
  // 256, which is tag 0 after wrapping.
  for (int i = 0; i < 256; i++) EXPECT_EQ(tags[i], static_cast<uint8_t>(i + 1));
  EXPECT_EQ(LinkResolutionFailures(), 0) << "a pushed-out packet is not reported";
  EXPECT_EQ(released.load(), 257);
}

TEST_F(RouteTest, The65thResolutionPushesOutTheOldest) {
  std::vector<std::shared_ptr<Route>> routes;
  for (int i = 0; i < 65; i++) {
    routes.push_back(Find(V4(10, 0, 0, static_cast<uint8_t>(10 + i))));
    Send(routes.back().get(), 1, i);
  }
  EXPECT_EQ(LinkResolutionFailures(), 0) << "failed on a task of its own, not the sender's";
  clock->RunDue();
  // Giving up a whole resolution reports its packet as a failure, unlike a packet pushed out of a
  // queue that is full.
  EXPECT_EQ(LinkResolutionFailures(), 1);
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(s->GetNIC(1)->PendingLinkResolutionPackets(), 64u);
  // A later completion of the pushed-out resolution finds nothing to do.
  ASSERT_FALSE(s->GetNIC(1)->HandleNeighborConfirmation(kIPv4, V4(10, 0, 0, 10), MAC(10),
                                                        {.Solicited = true}));
  clock->RunDue();
  EXPECT_TRUE(link->Written_().empty());
  ASSERT_FALSE(s->GetNIC(1)->HandleNeighborConfirmation(kIPv4, V4(10, 0, 0, 11), MAC(11),
                                                        {.Solicited = true}));
  clock->RunDue();
  EXPECT_EQ(Tags(), std::vector<uint8_t>{1});
}

TEST_F(RouteTest, TimeoutFailsEachParkedPacketOnce) {
  auto r = Find(kPeer);
  Send(r.get(), 4);
  // Three unanswered requests, one second apart, use up the probes, so the resolution fails after
  // 3 s. Each of the four packets is then reported once: 4 failures, not one for the resolution
  // nor one for each request.
  clock->Advance(seconds(3));
  clock->RunDue();
  EXPECT_EQ(LinkResolutionFailures(), 4);
  EXPECT_TRUE(link->Written_().empty());
  EXPECT_EQ(released.load(), 4);
  EXPECT_EQ(Resolver()->Requests().size(), 3u);
}

TEST_F(RouteTest, RemovingTheNICDropsParkedPacketsSilently) {
  auto r = Find(kPeer);
  Send(r.get(), 5);
  ASSERT_FALSE(s->RemoveNIC(1));
  // The packets are released before RemoveNIC returns; no clock work is needed.
  EXPECT_EQ(released.load(), 5);
  // Goes well past the 3 s at which the resolution would have failed, to show that no timer left
  // over from the removed NIC reports or writes anything.
  clock->Advance(seconds(5));
  EXPECT_TRUE(link->Written_().empty());
  EXPECT_EQ(LinkResolutionFailures(), 0);
  PacketBuffer* p = Packet(9);
  // The route holds its NIC by shared ownership, so it can still be used after the removal, and
  // the write is refused.
  EXPECT_EQ(r->WritePacket({17, 64, 0}, p), ErrInvalidEndpointState);
  p->DecRef();
}

// ---- Route selection ------------------------------------------------------------------------

TEST_F(RouteTest, FindRouteRows) {
  const Address v6local = V6({0xfd, 0x07, 0xb5, 0x1a, 0xcc, 0x66, 0, 0xf0, 0, 0, 0, 0, 0, 0, 0, 1});
  const Address v6net = V6({0xfd, 0x07, 0xb5, 0x1a, 0xcc, 0x66, 0, 0xf0});
  ASSERT_FALSE(s->AddProtocolAddress(1, {kIPv6, {v6local, 64}}));
  s->SetRouteTable({{AddressWithPrefix{V4(198, 19, 248, 0), 24}.Subnet(), {}, 1},
                    {AddressWithPrefix{v6net, 64}.Subnet(), {}, 1}});
  ASSERT_FALSE(s->AddProtocolAddress(1, {kIPv4, {V4(198, 19, 248, 1), 24}}));
  struct Row {
    const char* name;
    NICID id;
    Address local, remote;
    NetworkProtocolNumber proto;
    bool disable;
    Error want;
  };
  const Address v6loop = header::IPv6Loopback();
  const std::vector<Row> rows = {
      {"on-link guest", 0, {}, V4(198, 19, 248, 2), kIPv4, false, kNoError},
      {"no entry contains it", 0, {}, V4(192, 0, 2, 10), kIPv4, false, ErrHostUnreachable},
      {"multicast on a named NIC", 1, {}, V4(224, 0, 0, 1), kIPv4, false, kNoError},
      {"multicast, NIC disabled", 1, {}, V4(224, 0, 0, 1), kIPv4, true, ErrNetworkUnreachable},
      {"loopback, NIC disabled", 1, {}, V4(127, 0, 0, 1), kIPv4, true, ErrBadLocalAddress},
      {"::1 without a NIC", 0, {}, v6loop, kIPv6, false, ErrBadLocalAddress},
      {"127.0.0.1 without a NIC", 0, {}, V4(127, 0, 0, 1), kIPv4, false, ErrNetworkUnreachable},
      {"local address not held", 0, V4(198, 19, 248, 77), V4(198, 19, 248, 2), kIPv4, false,
       ErrHostUnreachable},
      {"all NICs disabled", 0, {}, V4(198, 19, 248, 2), kIPv4, true, ErrHostUnreachable},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.disable) {
      ASSERT_FALSE(s->DisableNIC(1));
    }
    ErrorOr<std::shared_ptr<Route>> found = s->FindRoute(r.id, r.local, r.remote, r.proto, false);
    EXPECT_EQ(found.err(), r.want) << found.err().String();
    std::shared_ptr<Route> route = found.value_or(nullptr);
    EXPECT_EQ(route != nullptr, !r.want);
    if (route) {
      EXPECT_EQ(route->NICID(), 1);
    }
    // All rows share one stack, so a row that disables the NIC must enable it again or the rows
    // after it would fail for the wrong reason.
    if (r.disable) {
      ASSERT_FALSE(s->EnableNIC(1));
    }
  }
  std::shared_ptr<Route> g =
      s->FindRoute(0, {}, V4(198, 19, 248, 2), kIPv4, false).value_or(nullptr);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->LocalAddress(), kLocal) << "the NIC's primary IPv4 address";
  EXPECT_EQ(g->NextHop(), Address());
  // With spoofing, a local address the NIC does not hold is taken.
  ASSERT_FALSE(s->SetSpoofing(1, true));
  auto sp_or = s->FindRoute(0, V4(203, 0, 113, 9), V4(198, 19, 248, 2), kIPv4, false);
  ASSERT_TRUE(sp_or) << sp_or.error().String();
  auto sp = *std::move(sp_or);
  EXPECT_EQ(sp->LocalAddress(), V4(203, 0, 113, 9));
  // An empty remote takes the first usable entry, and the route goes to the local address.
  auto e_or = s->FindRoute(0, V4(198, 19, 248, 1), {}, kIPv4, false);
  ASSERT_TRUE(e_or) << e_or.error().String();
  auto e = *std::move(e_or);
  EXPECT_EQ(e->RemoteAddress(), V4(198, 19, 248, 1));
}

TEST_F(RouteTest, ForwardingCandidate) {
  // NIC 2 holds no address of 192.0.2.0/24's entry, but forwards: a route from NIC 1's address
  // leaves through it.
  auto link2 = std::make_shared<RecordingLink>();
  ASSERT_FALSE(s->CreateNIC(2, link2));
  ASSERT_FALSE(s->AddProtocolAddress(2, {kIPv4, {V4(198, 51, 100, 1), 24}}));
  s->SetRouteTable({{AddressWithPrefix{V4(192, 0, 2, 0), 24}.Subnet(), V4(198, 51, 100, 254), 2}});
  // The entry's own NIC supplies the local address: no candidate needed.
  auto r0_or = s->FindRoute(0, {}, V4(192, 0, 2, 5), kIPv4, false);
  ASSERT_TRUE(r0_or) << r0_or.error().String();
  auto r0 = *std::move(r0_or);
  EXPECT_EQ(r0->NICID(), 2);
  // Named NIC 1, which the entry does not use: only a forwarding NIC 2 makes a route.
  EXPECT_EQ(s->FindRoute(1, {}, V4(192, 0, 2, 5), kIPv4, false).err(), ErrHostUnreachable);
  ASSERT_FALSE(s->SetNICForwarding(2, kIPv4, true).err());
  // The look-up that failed above now succeeds. The source comes from the named NIC 1 and the
  // packets leave through NIC 2, a pairing that is valid for sending as long as NIC 2 forwards.
  auto r2_or = s->FindRoute(1, {}, V4(192, 0, 2, 5), kIPv4, false);
  ASSERT_TRUE(r2_or) << r2_or.error().String();
  auto r2 = *std::move(r2_or);
  EXPECT_EQ(r2->NICID(), 2) << "leaves through the forwarding NIC";
  EXPECT_EQ(r2->LocalAddressNIC()->ID(), 1);
  EXPECT_EQ(r2->LocalAddress(), kLocal);
  EXPECT_EQ(r2->NextHop(), V4(198, 51, 100, 254));
  // A named NIC that cannot supply the local address: host unreachable.
  EXPECT_EQ(s->FindRoute(1, V4(10, 9, 9, 9), V4(192, 0, 2, 5), kIPv4, false).err(),
            ErrHostUnreachable);
}

// The cached look-up shares one route among the connections to one destination, and after every
// change of the stack it answers as the look-up without the cache does: a cache that kept its
// routes across a change would send through a gateway or a NIC that no longer holds.
TEST_F(RouteTest, CachedRouteFollowsEveryChange) {
  const Address dst = V4(192, 0, 2, 5);
  auto link2 = std::make_shared<RecordingLink>();
  ASSERT_FALSE(s->CreateNIC(2, link2));
  ASSERT_FALSE(s->AddProtocolAddress(2, {kIPv4, {V4(198, 51, 100, 1), 24}}));
  const auto net = AddressWithPrefix{V4(192, 0, 2, 0), 24}.Subnet();
  s->SetRouteTable({{net, V4(10, 0, 0, 254), 1}});
  ErrorOr<std::shared_ptr<Route>> first = s->FindRouteCached(0, kLocal, dst, kIPv4);
  ASSERT_TRUE(first) << first.err().String();
  ErrorOr<std::shared_ptr<Route>> again = s->FindRouteCached(0, kLocal, dst, kIPv4);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get()) << "one route for every connection to one destination";
  EXPECT_NE(s->FindRouteCached(0, kLocal, V4(192, 0, 2, 6), kIPv4).value_or(nullptr).get(),
            first->get())
      << "another destination, another route";
  struct Row {
    const char* name;
    std::function<void()> change;
  };
  // The changes build on each other and their order matters: forwarding on NIC 2 is tried while
  // the table leads through it, and the last row moves the route back to NIC 1 after NIC 2 is
  // gone. A new row must fit the state its predecessor leaves.
  const Row rows[] = {
      {"route table set",
       [&] {
         s->SetRouteTable({{net, V4(10, 0, 0, 253), 1}});
       }},
      {"route added ahead",
       [&] {
         s->RemoveRoutes([](const tcpip::Route&) { return true; });
         s->AddRoute({AddressWithPrefix{V4(192, 0, 2, 0), 25}.Subnet(), V4(10, 0, 0, 252), 1});
         s->AddRoute({net, V4(10, 0, 0, 253), 1});
       }},
      {"routes removed", [&] { s->RemoveRoutes([](const tcpip::Route&) { return true; }); }},
      {"route through NIC 2",
       [&] {
         s->SetRouteTable({{net, V4(198, 51, 100, 254), 2}});
       }},
      {"NIC 2 forwards", [&] { ASSERT_FALSE(s->SetNICForwarding(2, kIPv4, true).err()); }},
      {"NIC 1 disabled", [&] { ASSERT_FALSE(s->DisableNIC(1)); }},
      {"NIC 1 enabled", [&] { ASSERT_FALSE(s->EnableNIC(1)); }},
      {"local address removed", [&] { ASSERT_FALSE(s->RemoveAddress(1, kLocal)); }},
      {"local address back",
       [&] {
         ASSERT_FALSE(s->AddProtocolAddress(1, {kIPv4, {kLocal, 24}}));
       }},
      {"NIC 2 removed", [&] { ASSERT_FALSE(s->RemoveNIC(2)); }},
      {"back on NIC 1",
       [&] {
         s->SetRouteTable({{net, V4(10, 0, 0, 251), 1}});
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A route of the old state taken into the cache before the change.
    (void)s->FindRouteCached(0, kLocal, dst, kIPv4);
    r.change();
    ErrorOr<std::shared_ptr<Route>> want = s->FindRoute(0, kLocal, dst, kIPv4, false);
    ErrorOr<std::shared_ptr<Route>> got = s->FindRouteCached(0, kLocal, dst, kIPv4);
    // Some states have no route at all, for example an empty table. The cache must then fail with
    // the same error and not hand out the route it took before the change.
    EXPECT_EQ(got.err(), want.err()) << got.err().String() << " / " << want.err().String();
    if (want && got) {
      // Fields are compared and not pointers, because the look-up without the cache is not bound
      // to return the shared route object.
      EXPECT_EQ((*got)->NICID(), (*want)->NICID());
      EXPECT_EQ((*got)->NextHop(), (*want)->NextHop());
      EXPECT_EQ((*got)->LocalAddress(), (*want)->LocalAddress());
    }
  }
}

TEST_F(RouteTest, RemoveNICCompactsTheTable) {
  auto link2 = std::make_shared<RecordingLink>();
  ASSERT_FALSE(s->CreateNIC(2, link2));
  auto net = [](uint8_t n) { return AddressWithPrefix{V4(10, n, 0, 0), 16}.Subnet(); };
  // The entries of the two NICs alternate, so removing NIC 1 leaves gaps at the front and in the
  // middle. The remaining entries must keep their order.
  s->SetRouteTable({{net(1), {}, 1}, {net(2), {}, 2}, {net(3), {}, 1}, {net(4), {}, 2}});
  ASSERT_FALSE(s->RemoveNIC(1));
  EXPECT_EQ(s->GetRouteTable(), (std::vector<tcpip::Route>{{net(2), {}, 2}, {net(4), {}, 2}}));
  EXPECT_EQ(s->RemoveNIC(1), ErrUnknownNICID);
}

TEST_F(RouteTest, NICOperations) {
  // Names are unique among named NICs.
  EXPECT_EQ(s->CreateNIC(1, std::make_shared<RecordingLink>()), ErrDuplicateNICID);
  ASSERT_FALSE(s->CreateNICWithOptions(2, std::make_shared<RecordingLink>(), {.Name = "a"}));
  EXPECT_EQ(s->CreateNICWithOptions(3, std::make_shared<RecordingLink>(), {.Name = "a"}),
            ErrDuplicateNICID);
  // The refused creation leaves nothing behind under identifier 3.
  EXPECT_FALSE(s->HasNIC(3));
  ASSERT_FALSE(s->CreateNICWithOptions(4, std::make_shared<RecordingLink>(), {.Disabled = true}));
  EXPECT_TRUE(s->HasNIC(4));
  // HasNIC asks whether the NIC exists, CheckNIC whether it is also enabled, so the two differ for
  // a NIC created disabled.
  EXPECT_FALSE(s->CheckNIC(4));
  EXPECT_EQ(s->FindNICNameFromID(2), "a");
  EXPECT_EQ(s->FindNICNameFromID(9), "");
  EXPECT_TRUE(s->GetLinkEndpointByName("a"));
  EXPECT_FALSE(s->GetLinkEndpointByName("b"));
  // IPv4 is local on a named NIC without looking at the address; not so on any NIC.
  EXPECT_EQ(s->CheckLocalAddress(1, kIPv4, V4(192, 0, 2, 1)), 1);
  // The result is the identifier of the NIC that takes the address, and 0 means none, here because
  // NIC 9 does not exist.
  EXPECT_EQ(s->CheckLocalAddress(9, kIPv4, V4(192, 0, 2, 1)), 0);
  EXPECT_EQ(s->CheckLocalAddress(0, kIPv4, V4(192, 0, 2, 1)), 0);
  EXPECT_EQ(s->CheckLocalAddress(0, kIPv4, kLocal), 1);
  ASSERT_FALSE(s->SetSpoofing(2, true));
  EXPECT_EQ(s->CheckLocalAddress(0, kIPv4, V4(192, 0, 2, 1)), 2);
  // An unregistered protocol gives an empty endpoint and no error.
  ErrorOr<std::shared_ptr<NetworkEndpoint>> ep = s->GetNetworkEndpoint(1, 0x1234);
  EXPECT_FALSE(ep.err());
  EXPECT_FALSE(ep.value_or(nullptr));
  EXPECT_EQ(s->GetNetworkEndpoint(9, kIPv4).err(), ErrUnknownNICID);
  // Neighbours on a link that needs no link addresses.
  auto plain = std::make_shared<RecordingLink>();
  plain->caps = 0;
  ASSERT_FALSE(s->CreateNIC(5, plain));
  EXPECT_EQ(s->ClearNeighbors(5, kIPv4), ErrNotSupported);
  EXPECT_EQ(s->Neighbors(5, kIPv4).err(), ErrNotSupported);
  EXPECT_EQ(s->ClearNeighbors(9, kIPv4), ErrUnknownNICID);
  EXPECT_FALSE(s->ClearNeighbors(1, kIPv4));
  // NUD configuration is normalised on the way in.
  ASSERT_FALSE(s->SetNUDConfigurations(1, kIPv4, {}));
  auto c_or = s->GetNUDConfigurations(1, kIPv4);
  ASSERT_TRUE(c_or) << c_or.error().String();
  auto c = *std::move(c_or);
  // The configuration passed in was all zero; these values are the defaults that took the place of
  // its zero fields.
  EXPECT_EQ(c.BaseReachableTime, seconds(30));
  EXPECT_EQ(c.MaxUnicastProbes, 3u);
}

TEST_F(RouteTest, GetLinkAddress) {
  std::vector<LinkResolutionResult> got;
  auto cb = [&](const LinkResolutionResult& r) { got.push_back(r); };
  // Broadcast maps without asking.
  EXPECT_FALSE(s->GetLinkAddress(1, header::IPv4Broadcast(), {}, kIPv4, cb));
  // The callback has already run when a call returns without error. With ErrWouldBlock, as for the
  // peer below, it runs later, when the resolution ends.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].LinkAddress, kBroadcastMAC);
  EXPECT_EQ(s->GetLinkAddress(1, kPeer, kLocal, kIPv4, cb), ErrWouldBlock);
  // A request from the peer carries the peer's own link address, so it ends the pending resolution
  // just as an answer would.
  ASSERT_FALSE(s->GetNIC(1)->HandleNeighborProbe(kIPv4, kPeer, MAC(2)));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].LinkAddress, MAC(2));
}

TEST_F(RouteTest, SubnetBroadcastAndMulticastRoutes) {
  ASSERT_FALSE(s->AddProtocolAddress(1, {kIPv4, {V4(198, 19, 248, 1), 24}}));
  EXPECT_FALSE(s->IsSubnetBroadcast(1, kIPv4, V4(198, 19, 248, 255)))
      << "the broadcast address is not itself assigned";
  ASSERT_FALSE(s->AddProtocolAddress(1, {kIPv4, {V4(198, 19, 248, 255), 24}}));
  EXPECT_TRUE(s->IsSubnetBroadcast(1, kIPv4, V4(198, 19, 248, 255)));
  EXPECT_TRUE(s->IsSubnetBroadcast(0, kIPv4, V4(198, 19, 248, 255)));
  // An unknown NIC gives plain false, not an error.
  EXPECT_FALSE(s->IsSubnetBroadcast(9, kIPv4, V4(198, 19, 248, 255)));
  auto m = s->NewRouteForMulticast(1, V4(224, 0, 0, 9), kIPv4);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Loop(), PacketOut);
  EXPECT_FALSE(s->NewRouteForMulticast(9, V4(224, 0, 0, 9), kIPv4));
  // The outbound broadcast test.
  auto b = Find(V4(10, 0, 0, 255));
  EXPECT_TRUE(b->IsOutboundBroadcast());
  EXPECT_FALSE(Find(kPeer)->IsOutboundBroadcast());
}

}  // namespace
}  // namespace pkg::tcpip::stack

namespace pkg::tcpip::stack {
namespace {

// Senders on several threads while the resolution ends, on the real clock (run under TSan):
// every packet leaves exactly once, parked or not.
TEST(RouteConcurrencyTest, SendersRaceTheResolution) {
  auto ip4 = std::shared_ptr<testutil::MinimalIPProtocol>();
  auto res = std::make_shared<FakeResolverProtocol>();
  Options o;
  // No clock is set in the options, unlike in the fixture, so timers and tasks run in real time
  // and the test has to wait for them.
  o.NetworkProtocols = {testutil::MinimalIPv4Factory(&ip4), [res](Stack*) { return res; }};
  auto s = Stack::New(std::move(o));
  auto link = std::make_shared<RecordingLink>();
  ASSERT_FALSE(s->CreateNIC(1, link));
  const Address local = V4(10, 0, 0, 1), peer = V4(10, 0, 0, 2);
  ASSERT_FALSE(s->AddProtocolAddress(1, {kIPv4, {local, 24}}));
  s->SetRouteTable({{AddressWithPrefix{local, 24}.Subnet(), {}, 1}});
  auto r_or = s->FindRoute(0, {}, peer, kIPv4, false);
  ASSERT_TRUE(r_or) << r_or.error().String();
  auto r = *std::move(r_or);
  std::atomic<int> released{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      // Four threads send 50 packets each. The 200 in all stay below the 256 that one resolution
      // can hold, so none is pushed out even if all of them are parked.
      for (int i = 0; i < 50; i++) {
        const uint8_t b[1] = {static_cast<uint8_t>(t)};
        PacketBuffer* p = NewPacketBuffer({.ReserveHeaderBytes = 80,
                                           .Payload = buffer::Buffer::MakeWithData(b),
                                           .OnRelease = [&released] { released++; }});
        EXPECT_FALSE(r->WritePacket({17, 64, 0}, p));
        p->DecRef();
        // By now this thread has written 11 packets, so the resolution is under way when the
        // answer comes. The other threads go on sending meanwhile, so some packets may be parked
        // and others go straight out.
        if (t == 0 && i == 10) {
          (void)s->GetNIC(1)->HandleNeighborConfirmation(kIPv4, peer, MAC(2), {.Solicited = true});
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Parked packets may still be on their way after the senders have ended. The deadline turns a
  // lost packet into a failed check instead of a test that hangs.
  while (released.load() < 200 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(released.load(), 200);
  // The exact count covers both faults: a lost packet would give fewer than 200 and one written
  // twice would give more.
  EXPECT_EQ(link->Written_().size(), 200u);
  for (auto& w : link->Written_()) EXPECT_EQ(w.route.RemoteLinkAddress, MAC(2));
  // The stack goes while `released` still exists, because the release callbacks of its packets
  // refer to that counter.
  s.reset();
}

}  // namespace
}  // namespace pkg::tcpip::stack
