/*
 * Drives TransportDemuxer through registration, lookup, delivery and removal, and checks which
 * endpoint gets what. The fixture builds a demultiplexer for IPv4 and IPv6 with protocols 6 and 17
 * and a fixed seed; recording endpoints keep what reaches them, and the tests compare counts,
 * packet pointers and reference counts. A packet is made with one reference, passed to the
 * demultiplexer, and released by whoever made it, so anything that must outlive the call takes its
 * own reference. Most tests run a table of cases against one demultiplexer and therefore
 * unregister everything, with the same identifier, flags and NIC, before the next case.
 */
#include "pkg/tcpip/stack/transport_demuxer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/stack/testutil/minimal_ip.h"

namespace pkg::tcpip::stack {
namespace {

using testutil::kIPv4;
using testutil::kIPv6;

Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return AddrFrom4({a, b, c, d}); }

// One delivery: the identifier the endpoint was called with and the packet, on which the Recorder
// holds a counted reference until it is destroyed.
struct Got {
  TransportEndpointID id;
  PacketBuffer* pkt;
};

// Records what it receives; keeps a reference on every packet so that clones can be told apart.
class Recorder : public TransportEndpoint {
 public:
  explicit Recorder(uint64_t id = 0) : id_(id) {}
  // Gives back the one reference taken per entry in HandlePacket. Packet pointers copied out of
  // `got` are good only while the recorder lives, unless the test holds a reference of its own.
  ~Recorder() override {
    for (auto& g : got) g.pkt->DecRef();
  }
  void HandlePacket(const TransportEndpointID& id, PacketBuffer* pkt) override {
    // The lock is needed because the concurrency test delivers to one endpoint from three threads
    // at once.
    std::lock_guard l(mu);
    // The reference keeps the packet alive after the deliverer lets go of its own. It also keeps
    // the address from being reused, so two different pointers in `got` really are two different
    // packets.
    got.push_back({id, pkt->IncRef()});
  }
  void HandleError(const TransportError& err, PacketBuffer*) override {
    std::lock_guard l(mu);
    errors.push_back(err.Kind());
  }
  uint64_t UniqueID() const override { return id_; }
  size_t Count() {
    std::lock_guard l(mu);
    return got.size();
  }

  // Guards `got` and `errors`. Tests read both vectors directly, without the lock, which is fine
  // only where no other thread is delivering; Count takes the lock.
  std::mutex mu;
  std::vector<Got> got;
  std::vector<TransportErrorKind> errors;

 private:
  uint64_t id_;
};

class RawRecorder : public RawTransportEndpoint {
 public:
  explicit RawRecorder(int tag, std::vector<int>* order) : tag_(tag), order_(order) {}
  void HandlePacket(PacketBuffer* pkt) override {
    order_->push_back(tag_);
    // No reference is taken here, unlike in Recorder, so these pointers are for comparison only
    // and must not be followed once the delivery has returned.
    pkts.push_back(pkt);
  }
  std::vector<PacketBuffer*> pkts;

 private:
  int tag_;
  // Borrowed and shared by all the raw recorders of a test, so that one vector shows the order in
  // which they were called relative to each other.
  std::vector<int>* order_;
};

// A fixed ICMPv4 error: type 3 with code 3 is "port unreachable". Recorder keeps only the value of
// Kind.
struct PortUnreachable : TransportError {
  uint8_t Code() const override { return 3; }
  uint32_t Info() const override { return 0; }
  TransportErrorKind Kind() const override { return TransportErrorKind::PortUnreachableErrorKind; }
  SockErrOrigin Origin() const override { return SockErrOrigin::kICMPv4; }
  uint8_t Type() const override { return 3; }
};

// A transport protocol that processes received packets on its own queue.
class QueuedTransport : public testutil::MinimalTransport, public QueuedTransportProtocol {
 public:
  QueuedTransport() : MinimalTransport(6) {}
  void QueuePacket(const std::shared_ptr<TransportEndpoint>& ep, const TransportEndpointID&,
                   PacketBuffer*) override {
    // Only the address is kept, for comparison; the endpoint is not called and the packet is
    // ignored, so a delivery that comes this way leaves the endpoint's own count at 0.
    queued.push_back(ep.get());
  }
  std::vector<TransportEndpoint*> queued;
};

// The test framework constructs a new fixture for each test, so each one starts with an empty
// demultiplexer seeded with 1234.
class DemuxTest : public ::testing::Test {
 protected:
  DemuxTest() { Make(1234); }
  // Replaces `d`, and with it every registration made so far; a test that calls this again has to
  // register its endpoints anew.
  void Make(uint32_t seed) {
    std::map<TransportProtocolNumber, std::shared_ptr<TransportProtocol>> t;
    t[17] = std::make_shared<testutil::MinimalTransport>(17);
    // While the constructor runs, queued_tcp is still null, so protocol 6 starts out as a plain
    // MinimalTransport. A test that wants the queueing protocol must set queued_tcp first and then
    // call Make.
    t[6] = queued_tcp ? std::static_pointer_cast<TransportProtocol>(queued_tcp)
                      : std::make_shared<testutil::MinimalTransport>(6);
    d = std::make_unique<TransportDemuxer>(seed, std::vector<NetworkProtocolNumber>{kIPv4, kIPv6},
                                           t);
  }
  // A received IPv4 packet on `nic`; the caller owns the reference.
  static PacketBuffer* Pkt(NICID nic, bool broadcast = false) {
    PacketBuffer* p =
        NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(std::vector<uint8_t>(8, 1))});
    // The packet does not pass through a network layer here, so its protocol, NIC and broadcast
    // mark are filled in by hand.
    p->NetworkProtocolNumber = kIPv4;
    p->NICID = nic;
    p->NetworkPacketInfo.LocalAddressBroadcast = broadcast;
    return p;
  }
  // Delivers one packet; returns the demultiplexer's answer.
  bool Deliver(TransportProtocolNumber proto, const TransportEndpointID& id, NICID nic = 1,
               bool broadcast = false) {
    PacketBuffer* p = Pkt(nic, broadcast);
    bool r = d->DeliverPacket(proto, p, id);
    // Drops the creator's reference whatever the answer was. After this the packet survives only
    // through references that receivers took.
    p->DecRef();
    return r;
  }

  std::shared_ptr<QueuedTransport> queued_tcp;
  std::unique_ptr<TransportDemuxer> d;
  const Address local = V4(10, 0, 0, 1), remote = V4(10, 0, 0, 2);
  const TransportEndpointID pkt_id{80, local, 40000, remote};
};

// Pins exact hash values, so a change in byte order, field order or mixing shows up at once. In
// the first case the empty addresses add no bytes and the seed is 0.
TEST(DemuxHash, JenkinsOneAtATimeOverPortsThenAddresses) {
  // Ports low byte first: {0x6261, 0x6463} hashes the bytes "abcd".
  EXPECT_EQ(HashTransportEndpointID({0x6261, Address(), 0x6463, Address()}, 0), 0xcd8b6206u);
  // With addresses and a nonzero seed: port 80 (0x0050) goes in as bytes 50 00 and port 40000
  // (0x9c40) as 40 9c, before the address bytes.
  EXPECT_EQ(HashTransportEndpointID({0x0050, V4(10, 0, 0, 1), 0x9c40, V4(10, 0, 0, 2)}, 7),
            0x8d7ad941u);
}

// Registers each row's endpoints in order, sends pkt_id on one NIC and expects only endpoint
// number `want` to receive it. The rows fix the precedence: exact, then no local address, then
// bound local address, then port alone. NIC 0 stands for no binding.
TEST_F(DemuxTest, IdentifierFormsAndNICBinding) {
  const TransportEndpointID exact = pkt_id;
  const TransportEndpointID no_local{80, {}, 40000, remote};
  const TransportEndpointID bound{80, local, 0, {}};
  const TransportEndpointID any{80, {}, 0, {}};
  struct Reg {
    TransportEndpointID id;
    NICID nic;
  };
  struct Case {
    const char* name;
    std::vector<Reg> regs;
    NICID arrives_on;
    int want;  // index of the receiver, -1 for none
  };
  // The last row is the surprising one: `bound` exists only for NIC 2, yet a packet on NIC 1 does
  // not fall through to `any`. The most specific form that has a registration decides, even when
  // none of its endpoints serves the packet's NIC.
  const Case cases[] = {
      {"exact beats every broader form", {{any, 0}, {bound, 0}, {no_local, 0}, {exact, 0}}, 1, 3},
      {"any local address beats bound", {{any, 0}, {bound, 0}, {no_local, 0}}, 1, 2},
      {"bound address beats port only", {{any, 0}, {bound, 0}}, 1, 1},
      {"port only", {{any, 0}}, 1, 0},
      {"other port", {{TransportEndpointID{81, {}, 0, {}}, 0}}, 1, -1},
      {"binding of the packet's NIC beats no binding", {{any, 0}, {any, 1}}, 1, 1},
      {"no binding serves other NICs", {{any, 0}, {any, 1}}, 2, 0},
      {"bound to another NIC only", {{any, 2}}, 1, -1},
      {"another NIC's binding shadows broader forms", {{any, 0}, {bound, 2}}, 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<Recorder>> eps;
    for (const auto& r : c.regs) {
      eps.push_back(std::make_shared<Recorder>());
      ASSERT_FALSE(d->RegisterEndpoint({kIPv4}, 17, r.id, eps.back(), {}, r.nic));
    }
    EXPECT_EQ(Deliver(17, pkt_id, c.arrives_on), c.want >= 0);
    for (size_t i = 0; i < eps.size(); i++) {
      EXPECT_EQ(eps[i]->Count(), static_cast<int>(i) == c.want ? 1u : 0u) << "endpoint " << i;
      if (eps[i]->Count() == 1) {
        EXPECT_EQ(eps[i]->got[0].id, pkt_id);
      }
    }
    // A lookup must name the same endpoint that the delivery chose, or null where the delivery was
    // refused.
    EXPECT_EQ(d->FindTransportEndpoint(kIPv4, 17, pkt_id, c.arrives_on),
              c.want >= 0 ? eps[c.want] : nullptr);
    // The rows share one demultiplexer, so what stayed registered here would change the outcome of
    // the next row.
    for (size_t i = 0; i < eps.size(); i++) {
      d->UnregisterEndpoint({kIPv4}, 17, c.regs[i].id, eps[i].get(), {}, c.regs[i].nic);
    }
    EXPECT_TRUE(d->TransportEndpoints(kIPv4, 17).empty()) << "unregistration leaves nothing";
  }
}

TEST_F(DemuxTest, BroaderFormsStayServedAfterANarrowerOneLeaves) {
  const TransportEndpointID exact = pkt_id;
  const TransportEndpointID no_local{80, {}, 40000, remote};
  const TransportEndpointID bound{80, local, 0, {}};
  const TransportEndpointID any{80, {}, 0, {}};
  struct Case {
    TransportEndpointID stays, leaves;
  };
  // In each pair `leaves` is the more specific form. It takes the packet while both are present,
  // and `stays` must take over once it has gone, which fails if removing one form also stops the
  // search for a broader one.
  const Case cases[] = {{any, exact},      {any, bound},   {bound, no_local},
                        {no_local, exact}, {bound, exact}, {any, no_local}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stays.String() + " stays, " + c.leaves.String() + " leaves");
    auto stays = std::make_shared<Recorder>(), leaves = std::make_shared<Recorder>();
    ASSERT_FALSE(d->RegisterEndpoint({kIPv4}, 17, c.stays, stays, {}, 0));
    ASSERT_FALSE(d->RegisterEndpoint({kIPv4}, 17, c.leaves, leaves, {}, 0));
    EXPECT_TRUE(Deliver(17, pkt_id));
    EXPECT_EQ(leaves->Count(), 1u);
    d->UnregisterEndpoint({kIPv4}, 17, c.leaves, leaves.get(), {}, 0);
    EXPECT_TRUE(Deliver(17, pkt_id));
    EXPECT_EQ(stays->Count(), 1u);
    d->UnregisterEndpoint({kIPv4}, 17, c.stays, stays.get(), {}, 0);
    EXPECT_FALSE(Deliver(17, pkt_id));
    // The same identifier again, once it had gone.
    ASSERT_FALSE(d->RegisterEndpoint({kIPv4}, 17, c.leaves, leaves, {}, 0));
    EXPECT_TRUE(Deliver(17, pkt_id));
    EXPECT_EQ(leaves->Count(), 2u);
    d->UnregisterEndpoint({kIPv4}, 17, c.leaves, leaves.get(), {}, 0);
  }
}

// Registers and removes endpoints on pkt_id, then uses an identifier that differs only in the
// remote port, 40001 instead of 40000. Flags or NIC bindings carried over from the removed entries
// would change either the delivery or the answer to the second registration.
TEST_F(DemuxTest, ARegistrationAfterAnotherIdentifierLeftStartsClean) {
  const ports::Flags none{}, mr{.MostRecent = true};
  const TransportEndpointID other{80, local, 40001, remote};
  struct Reg {
    NICID nic;
    ports::Flags flags;
  };
  struct Case {
    const char* name;
    std::vector<Reg> before;  // on pkt_id, all unregistered again in order
    Reg next;                 // on `other`
    NICID arrives_on;
    bool delivered;
    Error second;  // a second endpoint with the same binding and flags on `other`
  };
  // In the third row, for example, the newcomer is bound to NIC 3 and the packet arrives on NIC 1,
  // so nothing is delivered; the second endpoint is accepted because both carry MostRecent. In the
  // other rows `next` has no flags, so the second is refused.
  const Case cases[] = {
      {"shared binding, then one without flags",
       {{0, mr}, {0, mr}},
       {0, none},
       1,
       true,
       ErrPortInUse},
      {"bound to a NIC, then to none", {{2, none}}, {0, none}, 1, true, ErrPortInUse},
      {"to none, then bound to a NIC", {{0, none}}, {3, mr}, 1, false, kNoError},
      {"two bindings, then one", {{0, none}, {2, none}}, {2, none}, 2, true, ErrPortInUse},
      {"two bindings, then another NIC", {{2, none}, {0, none}}, {3, none}, 2, false, ErrPortInUse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<Recorder>> gone;
    for (const auto& r : c.before) {
      gone.push_back(std::make_shared<Recorder>());
      ASSERT_FALSE(d->RegisterEndpoint({kIPv4}, 17, pkt_id, gone.back(), r.flags, r.nic));
    }
    for (size_t i = 0; i < gone.size(); i++) {
      d->UnregisterEndpoint({kIPv4}, 17, pkt_id, gone[i].get(), c.before[i].flags, c.before[i].nic);
    }
    // Probes on the NIC that the first removed endpoint served. An unbound one, NIC 0, served any
    // NIC, so 1 is used for it.
    EXPECT_FALSE(Deliver(17, pkt_id, c.before[0].nic == 0 ? 1 : c.before[0].nic));
    auto next = std::make_shared<Recorder>(), second = std::make_shared<Recorder>();
    ASSERT_FALSE(d->RegisterEndpoint({kIPv4}, 17, other, next, c.next.flags, c.next.nic));
    EXPECT_EQ(Deliver(17, other, c.arrives_on), c.delivered);
    EXPECT_EQ(next->Count(), c.delivered ? 1u : 0u);
    EXPECT_EQ(d->RegisterEndpoint({kIPv4}, 17, other, second, c.next.flags, c.next.nic), c.second);
    // `second` is registered only where sharing was allowed, and then it must go too, or the
    // emptiness check below fails.
    if (!c.second)
      d->UnregisterEndpoint({kIPv4}, 17, other, second.get(), c.next.flags, c.next.nic);
    d->UnregisterEndpoint({kIPv4}, 17, other, next.get(), c.next.flags, c.next.nic);
    EXPECT_TRUE(d->TransportEndpoints(kIPv4, 17).empty());
    for (const auto& g : gone) EXPECT_EQ(g->Count(), 0u);
  }
}

TEST_F(DemuxTest, PortFlagSharing) {
  const ports::Flags none{}, mr{.MostRecent = true}, lb{.LoadBalanced = true},
      both{.MostRecent = true, .LoadBalanced = true}, tuple{.TupleOnly = true};
  const TransportEndpointID listener{53, {}, 0, {}};
  const TransportEndpointID connected{53, local, 1000, remote};
  struct Case {
    const char* name;
    TransportEndpointID id;
    std::vector<ports::Flags> flags;
    std::vector<Error> want;
  };
  // The listener rows fit one rule: a newcomer is accepted if it has a sharing flag in common with
  // those present. {both, lb} share LoadBalanced and pass, {mr, lb} share nothing and fail. With
  // remote port 1000 in the identifier, LoadBalanced no longer counts while MostRecent still does.
  const Case cases[] = {
      {"no flags", listener, {none, none}, {kNoError, ErrPortInUse}},
      {"most recent", listener, {mr, mr, mr}, {kNoError, kNoError, kNoError}},
      {"load balanced", listener, {lb, lb}, {kNoError, kNoError}},
      {"most recent then load balanced", listener, {mr, lb}, {kNoError, ErrPortInUse}},
      {"both then load balanced", listener, {both, lb}, {kNoError, kNoError}},
      {"both then most recent", listener, {both, mr}, {kNoError, kNoError}},
      {"newcomer without flags", listener, {lb, none}, {kNoError, ErrPortInUse}},
      {"tuple only is ignored", listener, {tuple, tuple}, {kNoError, ErrPortInUse}},
      {"a remote port clears load balancing", connected, {lb, lb}, {kNoError, ErrPortInUse}},
      {"a remote port keeps most recent", connected, {mr, mr}, {kNoError, kNoError}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<Recorder>> eps;
    for (size_t i = 0; i < c.flags.size(); i++) {
      auto ep = std::make_shared<Recorder>();
      // The check must predict the registration's answer and leave nothing behind: had it
      // registered anything, the first endpoint without flags would be refused on the next line.
      EXPECT_EQ(d->CheckEndpoint({kIPv4}, 17, c.id, c.flags[i], 0), c.want[i]) << "check " << i;
      EXPECT_EQ(d->RegisterEndpoint({kIPv4}, 17, c.id, ep, c.flags[i], 0), c.want[i]) << i;
      if (!c.want[i]) eps.push_back(ep);
    }
    EXPECT_EQ(d->TransportEndpoints(kIPv4, 17).size(), eps.size());
    // eps[i] and c.flags[i] belong together only because a refused registration comes last in its
    // row; a new row has to keep to that.
    for (size_t i = 0; i < eps.size(); i++) {
      d->UnregisterEndpoint({kIPv4}, 17, c.id, eps[i].get(), c.flags[i], 0);
    }
    EXPECT_TRUE(d->TransportEndpoints(kIPv4, 17).empty());
  }
  // 0x0806 is not among the network protocols given in Make, and 99 is not among the transport
  // protocols; both are refused with the same error.
  EXPECT_EQ(d->RegisterEndpoint({0x0806}, 17, listener, std::make_shared<Recorder>(), {}, 0),
            ErrUnknownProtocol);
  EXPECT_EQ(d->CheckEndpoint({kIPv4}, 99, listener, {}, 0), ErrUnknownProtocol);
}

TEST_F(DemuxTest, FailedMultiProtocolRegistrationIsUndone) {
  const TransportEndpointID id{53, {}, 0, {}};
  auto v6 = std::make_shared<Recorder>(), both = std::make_shared<Recorder>();
  ASSERT_FALSE(d->RegisterEndpoint({kIPv6}, 17, id, v6, {}, 0));
  // IPv4 comes first in the list and is free, IPv6 is taken by `v6`, so the call fails halfway and
  // has to take back its first half.
  EXPECT_EQ(d->RegisterEndpoint({kIPv4, kIPv6}, 17, id, both, {}, 0), ErrPortInUse);
  EXPECT_TRUE(d->TransportEndpoints(kIPv4, 17).empty()) << "the IPv4 registration is undone";
  EXPECT_EQ(d->CheckEndpoint({kIPv4}, 17, id, {}, 0), kNoError);
}

TEST_F(DemuxTest, LoadBalancedChoiceIsStablePerFlowAndSeeded) {
  const TransportEndpointID listener{53, {}, 0, {}};
  std::vector<std::shared_ptr<Recorder>> eps;
  // Run again after each Make, since a new demultiplexer has no endpoints. The same Recorder
  // objects are used each time, so the chosen pointers can be compared across demultiplexers.
  auto register_all = [&] {
    for (auto& e : eps) {
      ASSERT_FALSE(d->RegisterEndpoint({kIPv4}, 17, listener, e, {.LoadBalanced = true}, 0));
    }
  };
  for (int i = 0; i < 3; i++) eps.push_back(std::make_shared<Recorder>(i));
  register_all();
  auto choices = [&] {
    std::vector<TransportEndpoint*> out;
    for (uint16_t port = 1000; port < 1300; port++) {
      out.push_back(d->FindTransportEndpoint(kIPv4, 17, {53, local, port, remote}, 1).get());
    }
    return out;
  };
  const auto first = choices();
  EXPECT_EQ(choices(), first) << "the same four-tuple always reaches the same endpoint";
  // 300 flows over 3 endpoints average 100 each; between 51 and 149 counts as an even spread. The
  // seed is fixed, so the outcome does not vary between runs.
  for (auto& e : eps) {
    const auto n = std::count(first.begin(), first.end(), e.get());
    EXPECT_GT(n, 50) << "endpoint " << e->UniqueID();
    EXPECT_LT(n, 150) << "endpoint " << e->UniqueID();
  }
  // Delivery follows the same choice as the lookup.
  for (uint16_t port = 1000; port < 1010; port++) {
    const TransportEndpointID id{53, local, port, remote};
    // The cast holds because only Recorders are registered, and the plain pointer stays valid
    // because `eps` owns the endpoint.
    auto* want = static_cast<Recorder*>(d->FindTransportEndpoint(kIPv4, 17, id, 1).get());
    const size_t before = want->Count();
    ASSERT_TRUE(Deliver(17, id));
    EXPECT_EQ(want->Count(), before + 1);
  }
  // Another seed spreads the flows differently; the same seed the same way.
  Make(1234);
  register_all();
  EXPECT_EQ(choices(), first);
  Make(99);
  register_all();
  EXPECT_NE(choices(), first);
}

TEST_F(DemuxTest, MostRecentWinsUntilItLeaves) {
  const TransportEndpointID listener{53, {}, 0, {}};
  auto a = std::make_shared<Recorder>(), b = std::make_shared<Recorder>();
  ASSERT_FALSE(d->RegisterEndpoint({kIPv4}, 17, listener, a, {.MostRecent = true}, 0));
  ASSERT_FALSE(d->RegisterEndpoint({kIPv4}, 17, listener, b, {.MostRecent = true}, 0));
  // Three different remote ports, 1000 to 1002, all go to `b`: recency decides here, not a hash of
  // the flow. Once `b` is unregistered, the earlier `a` serves again.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(Deliver(17, {53, local, uint16_t(1000 + i), remote}));
  EXPECT_EQ(a->Count(), 0u);
  EXPECT_EQ(b->Count(), 3u);
  d->UnregisterEndpoint({kIPv4}, 17, listener, b.get(), {.MostRecent = true}, 0);
  ASSERT_TRUE(Deliver(17, {53, local, 1, remote}));
  EXPECT_EQ(a->Count(), 1u);
}

TEST_F(DemuxTest, TCPFromOrToUnspecifiedOrToGroupsIsDropped) {
  auto ep = std::make_shared<Recorder>();
  ASSERT_FALSE(d->RegisterEndpoint({kIPv4}, 6, {80, {}, 0, {}}, ep, {}, 0));
  struct Case {
    const char* name;
    TransportEndpointID id;
    bool broadcast;
  };
  // The endpoint listens on port 80 alone and so matches each row's port; what stops the packet is
  // its address, or the broadcast mark set on the packet. The answer is still true.
  const Case cases[] = {
      {"from 0.0.0.0", {80, local, 1, V4(0, 0, 0, 0)}, false},
      {"to 0.0.0.0", {80, V4(0, 0, 0, 0), 1, remote}, false},
      {"to multicast", {80, V4(224, 0, 0, 5), 1, remote}, false},
      {"to broadcast", {80, V4(10, 0, 0, 255), 1, remote}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Deliver(6, c.id, 1, c.broadcast)) << "counts as handled";
  }
  EXPECT_EQ(ep->Count(), 0u);
  // The same rules never apply to unicast TCP to a real address.
  EXPECT_TRUE(Deliver(6, pkt_id));
  EXPECT_EQ(ep->Count(), 1u);
}

TEST_F(DemuxTest, UDPGroupFanOutClonesForAllButTheLast) {
  const Address group = V4(224, 0, 0, 251);
  const TransportEndpointID any{5353, {}, 0, {}};
  const TransportEndpointID to_group{5353, group, 0, {}};
  std::vector<std::shared_ptr<Recorder>> eps;
  for (int i = 0; i < 4; i++) eps.push_back(std::make_shared<Recorder>(i));
  // Two endpoints on the port-only form, two on the group address; one more bound to another NIC
  // that must get nothing.
  ASSERT_FALSE(d->RegisterEndpoint({kIPv4}, 17, any, eps[0], {.MostRecent = true}, 0));
  ASSERT_FALSE(d->RegisterEndpoint({kIPv4}, 17, any, eps[1], {.MostRecent = true}, 0));
  ASSERT_FALSE(d->RegisterEndpoint({kIPv4}, 17, to_group, eps[2], {.MostRecent = true}, 0));
  ASSERT_FALSE(d->RegisterEndpoint({kIPv4}, 17, to_group, eps[3], {.MostRecent = true}, 0));
  auto other_nic = std::make_shared<Recorder>();
  ASSERT_FALSE(d->RegisterEndpoint({kIPv4}, 17, to_group, other_nic, {}, 2));

  // Built by hand rather than through Deliver, because the pointer and the reference counts are
  // examined after the delivery.
  PacketBuffer* p = Pkt(1);
  const TransportEndpointID id{5353, group, 5353, remote};
  ASSERT_TRUE(d->DeliverPacket(17, p, id));
  std::vector<PacketBuffer*> seen;
  for (auto& e : eps) {
    ASSERT_EQ(e->Count(), 1u);
    seen.push_back(e->got[0].pkt);
  }
  // Forms are visited most specific first, so the port-only form's last endpoint is the very
  // last receiver and gets the packet itself; everyone else a clone of their own.
  EXPECT_EQ(seen[1], p);
  for (int i : {0, 2, 3}) EXPECT_NE(seen[i], p) << i;
  // Four distinct pointers: no two receivers share a clone.
  EXPECT_EQ(std::set<PacketBuffer*>(seen.begin(), seen.end()).size(), 4u);
  EXPECT_EQ(other_nic->Count(), 0u);
  // Every clone the demultiplexer made was released: only the receivers' references remain.
  for (int i : {0, 2, 3}) EXPECT_EQ(seen[i]->ReadRefs(), 1) << i;
  EXPECT_EQ(p->ReadRefs(), 2);  // the caller's and the last receiver's
  p->DecRef();

  // No registration at all for the group's port: not taken.
  EXPECT_FALSE(Deliver(17, {9, group, 9, remote}));
}

TEST_F(DemuxTest, RawEndpointsGetClonesAndSwapWithLastOnRemoval) {
  std::vector<int> order;
  auto r0 = std::make_shared<RawRecorder>(0, &order), r1 = std::make_shared<RawRecorder>(1, &order),
       r2 = std::make_shared<RawRecorder>(2, &order);
  PacketBuffer* p = Pkt(1);
  EXPECT_FALSE(d->DeliverRawPacket(17, p)) << "no raw endpoint";
  for (auto& r : {r0, r1, r2}) ASSERT_FALSE(d->RegisterRawEndpoint(kIPv4, 17, r));
  EXPECT_EQ(d->RegisterRawEndpoint(0x0806, 17, r0), ErrNotSupported);
  ASSERT_TRUE(d->DeliverRawPacket(17, p));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  for (auto& r : {r0, r1, r2}) EXPECT_NE(r->pkts.back(), p) << "a clone, not the caller's packet";
  EXPECT_EQ(p->ReadRefs(), 1) << "clones released, caller keeps its packet";

  d->UnregisterRawEndpoint(kIPv4, 17, r0.get());
  order.clear();
  ASSERT_TRUE(d->DeliverRawPacket(17, p));
  // Removing entry 0 from {0, 1, 2} puts the last entry in its place, giving {2, 1}, so delivery
  // order is not registration order once something was removed.
  EXPECT_EQ(order, (std::vector<int>{2, 1})) << "the last entry moved into the removed place";
  d->UnregisterRawEndpoint(kIPv4, 17, r0.get());  // not registered: nothing changes
  p->DecRef();
  // The statement runs in a child process, so this one goes on. The message prints the protocol in
  // decimal: 0x0806 is 2054.
  EXPECT_DEATH(d->UnregisterRawEndpoint(0x0806, 17, r1.get()),
               "tried to unregister endpoint with unsupported network and transport protocol "
               "pair: 2054, 17");
}

TEST_F(DemuxTest, ErrorsReachTheSendingEndpoint) {
  auto ep = std::make_shared<Recorder>();
  // Written from the sender's side: its own port 40000 is the local one and the peer's port 53 the
  // remote one.
  const TransportEndpointID sender{40000, local, 53, remote};
  ASSERT_FALSE(d->RegisterEndpoint({kIPv4}, 17, sender, ep, {}, 2));
  PortUnreachable err;
  PacketBuffer* p = Pkt(1);
  EXPECT_TRUE(d->DeliverError(2, kIPv4, 17, err, p, sender));
  EXPECT_EQ(ep->errors,
            std::vector<TransportErrorKind>{TransportErrorKind::PortUnreachableErrorKind});
  // Found, but bound to another NIC: handled without a receiver.
  EXPECT_TRUE(d->DeliverError(1, kIPv4, 17, err, p, sender));
  EXPECT_EQ(ep->errors.size(), 1u);
  // Port 40001 has no registration, so the error finds nobody and the answer is false, unlike the
  // NIC mismatch above.
  EXPECT_FALSE(d->DeliverError(2, kIPv4, 17, err, p, {40001, local, 53, remote}));
  EXPECT_FALSE(d->DeliverError(2, 0x0806, 17, err, p, sender));
  p->DecRef();
}

TEST_F(DemuxTest, QueuedProtocolsGetTheEndpointInsteadOfACall) {
  // Must come before Make, which reads queued_tcp while building the protocol table.
  queued_tcp = std::make_shared<QueuedTransport>();
  Make(1);
  auto ep = std::make_shared<Recorder>();
  ASSERT_FALSE(d->RegisterEndpoint({kIPv4}, 6, {80, {}, 0, {}}, ep, {}, 0));
  ASSERT_TRUE(Deliver(6, pkt_id));
  EXPECT_EQ(ep->Count(), 0u);
  EXPECT_EQ(queued_tcp->queued, std::vector<TransportEndpoint*>{ep.get()});
}

// Unregisters itself from inside HandlePacket and notes whether it was still alive afterwards.
class SelfRemover : public TransportEndpoint {
 public:
  SelfRemover(TransportDemuxer* d, bool* destroyed, bool* alive_after)
      : d_(d), destroyed_(destroyed), alive_after_(alive_after) {}
  ~SelfRemover() override { *destroyed_ = true; }
  void HandlePacket(const TransportEndpointID&, PacketBuffer*) override {
    // Re-enters the demultiplexer in the middle of a delivery and drops the reference its
    // registration held. The arguments have to match the registration in the test below.
    d_->UnregisterEndpoint({kIPv4}, 17, {53, {}, 0, {}}, this, {}, 0);
    *alive_after_ = !*destroyed_;
  }
  void HandleError(const TransportError&, PacketBuffer*) override {}
  uint64_t UniqueID() const override { return 7; }

 private:
  TransportDemuxer* d_;
  // Both flags live in the test, outside this object, so they can still be read after it has been
  // destroyed.
  bool* destroyed_;
  bool* alive_after_;
};

TEST_F(DemuxTest, ChosenEndpointOutlivesItsUnregistration) {
  bool destroyed = false, alive_after = false;
  {
    auto ep = std::make_shared<SelfRemover>(d.get(), &destroyed, &alive_after);
    ASSERT_FALSE(d->RegisterEndpoint({kIPv4}, 17, {53, {}, 0, {}}, ep, {}, 0));
  }  // only the demultiplexer holds it now
  ASSERT_TRUE(Deliver(17, {53, local, 1, remote}));
  EXPECT_TRUE(alive_after) << "the delivery's own reference kept it alive";
  EXPECT_TRUE(destroyed) << "and released it once the packet was handled";
  EXPECT_FALSE(Deliver(17, {53, local, 1, remote}));
}

// Three readers deliver while another thread keeps adding and removing endpoints on the same
// identifiers. `stay` remains registered throughout, so a packet to port 53 always has a receiver.
TEST_F(DemuxTest, ConcurrentDeliveryAndRegistration) {
  const TransportEndpointID listener{53, {}, 0, {}};
  auto stay = std::make_shared<Recorder>();
  ASSERT_FALSE(d->RegisterEndpoint({kIPv4}, 17, listener, stay, {.MostRecent = true}, 0));
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      auto e = std::make_shared<Recorder>();
      ASSERT_FALSE(d->RegisterEndpoint({kIPv4}, 17, listener, e, {.MostRecent = true}, 0));
      ASSERT_FALSE(d->RegisterEndpoint({kIPv4}, 17, pkt_id, e, {}, 1));
      d->UnregisterEndpoint({kIPv4}, 17, pkt_id, e.get(), {}, 1);
      d->UnregisterEndpoint({kIPv4}, 17, listener, e.get(), {.MostRecent = true}, 0);
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&] {
      for (int i = 0; i < 3000; i++) {
        EXPECT_TRUE(Deliver(17, {53, local, uint16_t(i), remote}));
        // The answer is ignored: pkt_id is registered only for part of each churn round, so either
        // result is right.
        Deliver(17, pkt_id);
      }
    });
  }
  for (auto& r : readers) r.join();
  // Set only after the readers are done, so that they run against the churn to the end. The churn
  // thread finishes its round and removes its endpoint, which leaves `stay` alone.
  stop = true;
  churn.join();
  EXPECT_EQ(d->TransportEndpoints(kIPv4, 17).size(), 1u);
}

}  // namespace
}  // namespace pkg::tcpip::stack
