/*
 * Exercises one NIC at a time, mostly through the Stack calls that look it up by number, over a
 * fake link that injects received frames and records written ones. The fixture builds a stack with
 * two minimal IP protocols, a bare 0x0806 protocol that can neither forward nor join groups, and
 * three transport protocols, then creates NIC 1. Small recording doubles stand in for packet
 * endpoints, transport endpoints and a queue, and the tests compare what they collected. Records
 * pile up within a test, so later checks count on earlier deliveries.
 */
#include "pkg/tcpip/stack/nic.h"

#include <gtest/gtest.h>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/stack/testutil/fake_link.h"
#include "pkg/tcpip/stack/testutil/minimal_ip.h"

namespace pkg::tcpip::stack {
namespace {

using testutil::FakeLink;
using testutil::IPv4Packet;
using testutil::kIPv4;
using testutil::kIPv6;

Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return AddrFrom4({a, b, c, d}); }

// Records what a packet endpoint is handed. Entry i of each vector describes the same delivery, so
// the vectors must grow together.
class FramePeeker : public PacketEndpoint {
 public:
  ~FramePeeker() override {
    // Gives back the one reference taken for each stored packet in HandlePacket.
    for (auto* p : pkts) p->DecRef();
  }
  void HandlePacket(NICID nic, NetworkProtocolNumber proto, PacketBuffer* pkt) override {
    nics.push_back(nic);
    protos.push_back(proto);
    link_headers.push_back(pkt->LinkHeader().Slice().size());
    payloads.push_back(pkt->Data().AsRange().ToSlice());
    // Holding a reference keeps the packet alive after the call, so the pointers compared later
    // belong to live packets and not to a freed and reused buffer.
    pkts.push_back(pkt->IncRef());
  }
  std::vector<NICID> nics;
  std::vector<NetworkProtocolNumber> protos;
  std::vector<size_t> link_headers;
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<PacketBuffer*> pkts;
};

// Keeps only the kind of each error, because the error is passed by reference and belongs to the
// caller. Ordinary packets are ignored.
class ErrorSink : public TransportEndpoint {
 public:
  void HandlePacket(const TransportEndpointID&, PacketBuffer*) override {}
  void HandleError(const TransportError& err, PacketBuffer*) override {
    kinds.push_back(err.Kind());
  }
  uint64_t UniqueID() const override { return 1; }
  std::vector<TransportErrorKind> kinds;
};

// Counts raw deliveries without keeping the packets, so it takes no references.
class RawSink : public RawTransportEndpoint {
 public:
  void HandlePacket(PacketBuffer*) override { n++; }
  int n = 0;
};

// The values of an ICMPv4 host unreachable message: type 3 (destination unreachable), code 1
// (host).
struct HostUnreachable : TransportError {
  uint8_t Code() const override { return 1; }
  uint32_t Info() const override { return 0; }
  TransportErrorKind Kind() const override { return TransportErrorKind::HostUnreachableErrorKind; }
  SockErrOrigin Origin() const override { return SockErrOrigin::kICMPv4; }
  uint8_t Type() const override { return 3; }
};

// A queue that holds nothing: each packet goes to the link within the same call, as a batch of
// one. The link pointer is not owned, so the link has to outlive the last write through the queue.
class CountingQDisc : public QueueingDiscipline {
 public:
  explicit CountingQDisc(LinkEndpoint* link) : link_(link) {}
  Error WritePacket(PacketBuffer* pkt) override {
    writes++;
    std::vector<PacketBuffer*> one{pkt};
    // Only the error of the batch result is passed on; the number of packets written is dropped.
    return link_->WritePackets(one).Err;
  }
  void Close() override { closed = true; }
  int writes = 0;
  bool closed = false;

 private:
  LinkEndpoint* link_;
};

// A protocol whose endpoints can neither forward nor join groups (as ARP).
class BareEndpoint : public NetworkEndpoint {
 public:
  Error Enable() override {
    on = true;
    return kNoError;
  }
  bool Enabled() const override { return on; }
  void Disable() override { on = false; }
  void Close() override {}
  uint8_t DefaultTTL() const override { return 0; }
  uint32_t MTU() const override { return 1500; }
  uint16_t MaxHeaderLength() const override { return 14; }
  tcpip::NetworkProtocolNumber NetworkProtocolNumber() const override { return 0x0806; }
  void HandlePacket(PacketBuffer*) override {}
  // Both write calls refuse, so nothing can be sent through this endpoint.
  Error WritePacket(Route*, const NetworkHeaderParams&, PacketBuffer*) override {
    return ErrNotSupported;
  }
  Error WriteHeaderIncludedPacket(Route*, PacketBuffer*) override { return ErrNotSupported; }
  NetworkEndpointStats* Stats() override { return &stats; }
  bool on = false;
  NetworkEndpointStats stats;
};

// Number 0x0806 sorts between IPv4 (0x0800) and IPv6 (0x86dd), so in the NIC's ordered endpoint
// map this endpoint sits between the two.
class BareProtocol : public NetworkProtocol {
 public:
  tcpip::NetworkProtocolNumber Number() const override { return 0x0806; }
  int MinimumPacketSize() const override { return 28; }
  // The interface and dispatcher are ignored, so the endpoint has no way to pass packets up or
  // down.
  std::shared_ptr<NetworkEndpoint> NewEndpoint(NetworkInterface*, TransportDispatcher*) override {
    return std::make_shared<BareEndpoint>();
  }
  ParsedNetwork Parse(PacketBuffer*) override { return {}; }
  std::pair<Address, Address> ParseAddresses(std::span<const uint8_t>) const override { return {}; }
  Error Option(GettableNetworkProtocolOption&) override { return ErrUnknownProtocolOption; }
  Error SetOption(SettableNetworkProtocolOption&) override { return ErrUnknownProtocolOption; }
};

class NICTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    // The factories get the addresses of fixture members, through which the tests later reach the
    // protocol objects to script answers and read endpoints.
    o.NetworkProtocols = {testutil::MinimalIPv4Factory(&ip4), testutil::MinimalIPv6Factory(&ip6),
                          [](Stack*) { return std::make_shared<BareProtocol>(); }};
    o.TransportProtocols = {testutil::MinimalTransportFactory(6, &tcp),
                            testutil::MinimalTransportFactory(17, &udp),
                            testutil::MinimalTransportFactory(1)};
    s = Stack::New(std::move(o));
    link = std::make_shared<FakeLink>();
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call must
    // succeed. The same reading applies throughout these tests.
    ASSERT_FALSE(s->CreateNIC(1, link));
    nic = s->GetNIC(1);
  }
  // A received frame: 14 link-header bytes consumed, then `payload`.
  PacketBuffer* Frame(const std::vector<uint8_t>& payload, PacketType type = 0) {
    // The payload is placed after 14 filler bytes: for {1, 2, 3} the buffer has 17 bytes, and
    // consuming 14 as the link header leaves 3 as data. The caller owns the returned reference and
    // must release it.
    std::vector<uint8_t> b(14 + payload.size(), 0xee);
    std::copy(payload.begin(), payload.end(), b.begin() + 14);
    PacketBuffer* p = NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(b)});
    EXPECT_TRUE(p->LinkHeader().Consume(14).second);
    p->PktType = type;
    return p;
  }

  std::shared_ptr<testutil::MinimalIPProtocol> ip4, ip6;
  std::shared_ptr<testutil::MinimalTransport> tcp, udp;
  std::unique_ptr<Stack> s;
  std::shared_ptr<FakeLink> link;
  std::shared_ptr<NIC> nic;
};

TEST_F(NICTest, PacketEndpointsSeeFramesFromTheLinkHeaderOn) {
  auto one = std::make_shared<FramePeeker>(), all = std::make_shared<FramePeeker>();
  // No NIC 9 exists, so the registration is refused and adds nothing to the counts below.
  EXPECT_EQ(s->RegisterPacketEndpoint(9, kIPv4, one), ErrUnknownNICID);
  ASSERT_FALSE(s->RegisterPacketEndpoint(1, kIPv4, one));
  ASSERT_FALSE(s->RegisterPacketEndpoint(1, kIPv4, one));  // twice: two copies
  ASSERT_FALSE(s->RegisterPacketEndpoint(0, 3, all));      // every NIC, every protocol

  PacketBuffer* in = Frame({1, 2, 3});
  nic->DeliverLinkPacket(kIPv4, in);
  // The two registrations of `one` give two packets, while `all` is registered once and gets one.
  ASSERT_EQ(one->pkts.size(), 2u);
  ASSERT_EQ(all->pkts.size(), 1u);
  EXPECT_NE(one->pkts[0], one->pkts[1]) << "each registration gets its own clone";
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(one->link_headers[i], 14u);
    EXPECT_EQ(one->payloads[i], (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(one->nics[i], 1u);
    EXPECT_EQ(one->protos[i], kIPv4);
  }
  EXPECT_EQ(in->ReadRefs(), 1) << "the caller's packet is untouched";
  in->DecRef();

  // An outgoing frame reaches only the every-protocol endpoints.
  PacketBuffer* out = Frame({4}, PacketOutgoing);
  nic->DeliverLinkPacket(kIPv4, out);
  out->DecRef();
  // `one` stays at 2 because it is registered for IPv4 only, while `all` goes from 1 to 2.
  EXPECT_EQ(one->pkts.size(), 2u);
  EXPECT_EQ(all->pkts.size(), 2u);

  // Each call removes a single registration, so the double registration takes two calls: the count
  // goes from 2 to 1 to 0.
  s->UnregisterPacketEndpoint(1, kIPv4, one);
  EXPECT_EQ(nic->PacketEndpointCount(kIPv4), 1u);
  s->UnregisterPacketEndpoint(1, kIPv4, one);
  EXPECT_EQ(nic->PacketEndpointCount(kIPv4), 0u);
  // NIC 0 undoes the registration made on every NIC, so NIC 1 must lose its entry as well.
  s->UnregisterPacketEndpoint(0, 3, all);
  EXPECT_EQ(nic->PacketEndpointCount(3), 0u);
  PacketBuffer* again = Frame({5});
  nic->DeliverLinkPacket(kIPv4, again);
  again->DecRef();
  EXPECT_EQ(one->pkts.size(), 2u);
  EXPECT_EQ(all->pkts.size(), 2u);
}

TEST_F(NICTest, ReceiveDispositions) {
  // The packets below are sent to this address; assigning it makes them local, so they go up to
  // the transport layer.
  ASSERT_FALSE(s->AddProtocolAddress(1, {kIPv4, {V4(10, 0, 0, 1), 24}}));
  // Index 0 is the endpoint of NIC 1, the first NIC created by the fixture.
  auto ep = ip4->Endpoints()[0];
  const Address from = V4(10, 0, 0, 2), to = V4(10, 0, 0, 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    UnknownDestinationPacketDisposition unknown;
    TransportPacketDisposition want;
  };
  auto no_ports = IPv4Packet(from, to, 17, 1, 2);
  no_ports.resize(20);  // a UDP packet without its header
  no_ports[3] = 20;
  auto unknown_proto = IPv4Packet(from, to, 17, 1, 2);
  // Byte 9 of an IPv4 header is the transport protocol. No protocol 99 is registered, so the
  // result is protocol unreachable and not port unreachable.
  unknown_proto[9] = 99;
  const Case cases[] = {
      {"nobody takes it", IPv4Packet(from, to, 6, 1, 80),
       UnknownDestinationPacketDisposition::UnknownDestinationUnreachable,
       TransportPacketDisposition::TransportPortUnreachable},
      {"handled by the protocol", IPv4Packet(from, to, 6, 1, 80),
       UnknownDestinationPacketDisposition::UnknownDestinationHandled,
       TransportPacketDisposition::TransportPacketDelivered},
      {"malformed for the protocol", IPv4Packet(from, to, 6, 1, 80),
       UnknownDestinationPacketDisposition::UnknownDestinationMalformed,
       TransportPacketDisposition::TransportPacketDelivered},
      {"unregistered transport protocol", unknown_proto,
       UnknownDestinationPacketDisposition::UnknownDestinationUnreachable,
       TransportPacketDisposition::TransportProtocolUnreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets what protocol 6 answers when no endpoint takes a packet. Handled and malformed both end
    // as delivered, since the protocol has dealt with the packet; only unreachable is reported
    // upwards. The last case uses protocol 99, so this answer does not affect it.
    tcp->unknown_answer = c.unknown;
    link->Deliver(kIPv4, c.bytes);
    ASSERT_FALSE(ep->Dispositions().empty());
    // The endpoint keeps the dispositions of earlier cases too, so only the newest belongs to this
    // one.
    EXPECT_EQ(ep->Dispositions().back(), c.want);
  }
  // An empty transport header is delivered (and dropped) without a port lookup.
  PacketBuffer* p = NewPacketBuffer({});
  // The packet skips the network endpoint here, so its network protocol has to be set by hand.
  p->NetworkProtocolNumber = kIPv4;
  EXPECT_EQ(nic->DeliverTransportPacket(17, p),
            TransportPacketDisposition::TransportPacketDelivered);
  p->DecRef();
}

TEST_F(NICTest, RawCopiesNeedAFullICMPHeader) {
  auto raw = std::make_shared<RawSink>();
  ASSERT_FALSE(s->RegisterRawTransportEndpoint(kIPv4, 1, raw));
  // Sizes on either side of the 8-byte ICMP header.
  for (int size : {7, 8}) {
    SCOPED_TRACE(size);
    PacketBuffer* p = NewPacketBuffer(
        {.Payload = buffer::Buffer::MakeWithData(std::vector<uint8_t>(size_t(size), 0))});
    p->NetworkProtocolNumber = kIPv4;
    // Splits the message between the transport header and the data: 4 + 3 bytes for size 7, 4 + 4
    // for size 8. A length check that looked at only one part would refuse the 8-byte message as
    // well.
    ASSERT_TRUE(p->TransportHeader().Consume(4).second);
    nic->DeliverRawPacket(1, p);
    p->DecRef();
  }
  EXPECT_EQ(raw->n, 1) << "7 bytes of ICMP are not delivered, 8 are";
  s->UnregisterRawTransportEndpoint(kIPv4, 1, raw);
}

TEST_F(NICTest, TransportErrorsNeedTheQuotedPorts) {
  auto ep = std::make_shared<ErrorSink>();
  const Address local = V4(10, 0, 0, 1), remote = V4(10, 0, 0, 2);
  // The ID lists the local port and address first, then the remote ones: 40000 here, 53 there.
  ASSERT_FALSE(s->RegisterTransportEndpoint({kIPv4}, 17, {40000, local, 53, remote}, ep, {}, 0));
  HostUnreachable err;
  // An error quotes the start of the packet that caused it. With 7 bytes nothing is reported; with
  // 8 the endpoint is found.
  for (size_t quoted : {7u, 8u}) {
    SCOPED_TRACE(quoted);
    std::vector<uint8_t> b(quoted, 0);
    // Ports are big-endian: 40000 is 0x9c40, so the bytes are 0x9c and 0x40. The quoted packet was
    // sent from this side, which makes its source port the local one. Bytes 2 and 3 hold the
    // remote port, 0 and 53.
    b[0] = 40000 >> 8;  // source port: the local end
    b[1] = 40000 & 0xff;
    b[3] = 53;
    PacketBuffer* p = NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(b)});
    nic->DeliverTransportError(local, remote, kIPv4, 17, err, p);
    nic->DeliverTransportError(local, remote, kIPv4, 99, err, p);  // unknown protocol: ignored
    p->DecRef();
  }
  // Exactly one entry over both rounds: the 7-byte quote and the two calls for protocol 99 add
  // none.
  EXPECT_EQ(ep->kinds,
            std::vector<TransportErrorKind>{TransportErrorKind::HostUnreachableErrorKind});
}

TEST_F(NICTest, RawAndLinkAddressedWrites) {
  buffer::Buffer frame = buffer::Buffer::MakeWithData(std::vector<uint8_t>(20, 7));
  // The empty frame would be malformed too, but the unknown NIC is what gets reported.
  EXPECT_EQ(s->WriteRawPacket(9, kIPv4, buffer::Buffer()), ErrUnknownNICID);
  // 13 bytes are one short of the 14-byte link header.
  EXPECT_EQ(s->WriteRawPacket(1, kIPv4, buffer::Buffer::MakeWithData(std::vector<uint8_t>(13, 0))),
            ErrMalformedHeader);
  ASSERT_FALSE(s->WriteRawPacket(1, kIPv4, std::move(frame)));
  // For an unknown NIC this call answers ErrUnknownDevice, where WriteRawPacket answers
  // ErrUnknownNICID.
  EXPECT_EQ(s->WritePacketToRemote(9, {}, kIPv4, buffer::Buffer()), ErrUnknownDevice);
  // The explicit length 6 is needed because the address contains zero bytes; without it the string
  // would end after the first byte.
  const tcpip::LinkAddress peer(std::string("\x02\x00\x00\x00\x00\x09", 6));
  ASSERT_FALSE(s->WritePacketToRemote(1, peer, kIPv6,
                                      buffer::Buffer::MakeWithData(std::vector<uint8_t>(3))));
  std::lock_guard l(link->mu);
  // Only the two successful writes reached the link; the refused ones left no trace.
  ASSERT_EQ(link->written.size(), 2u);
  EXPECT_EQ(link->written[0].type, PacketOutgoing);
  EXPECT_EQ(link->written[0].bytes.size(), 20u) << "the link header stays part of the frame";
  EXPECT_EQ(link->written[1].type, PacketOutgoing);
  EXPECT_EQ(link->written[1].route.RemoteLinkAddress, peer);
  EXPECT_EQ(link->written[1].route.LocalLinkAddress, link->LinkAddress());
  EXPECT_EQ(link->written[1].route.NetProto, kIPv6);
  // No network address is known on this path, so the egress route carries only the protocol and
  // the two link addresses.
  EXPECT_EQ(link->written[1].route.RemoteAddress, Address());
}

TEST_F(NICTest, WritesGoThroughTheGivenQueueWhichClosesWithTheNIC) {
  auto link2 = std::make_shared<FakeLink>();
  auto q = std::make_shared<CountingQDisc>(link2.get());
  ASSERT_FALSE(s->CreateNICWithOptions(2, link2, {.QDisc = q}));
  // An empty payload and an empty remote link address are accepted; the test only needs one packet
  // to pass through the queue.
  ASSERT_FALSE(s->WritePacketToRemote(2, {}, kIPv4, buffer::Buffer()));
  EXPECT_EQ(q->writes, 1);
  EXPECT_EQ(link2->written.size(), 1u);
  // Removing the NIC has to close the queue it was given and detach the link, even though the test
  // still holds both.
  ASSERT_FALSE(s->RemoveNIC(2));
  EXPECT_TRUE(q->closed);
  EXPECT_FALSE(link2->IsAttached());
}

TEST_F(NICTest, NetworkEndpointWritesThroughTheRoute) {
  ASSERT_FALSE(s->AddProtocolAddress(1, {kIPv4, {V4(198, 19, 248, 1), 24}}));
  // One on-link route: the /24 is reached through NIC 1 without a gateway.
  s->SetRouteTable({{AddressWithPrefix{V4(198, 19, 248, 0), 24}.Subnet(), {}, 1}});
  // Neither a NIC nor a local address is given, so the route lookup has to choose both; the
  // recorded local address below shows that it picked 198.19.248.1.
  auto r_or = s->FindRoute(0, {}, V4(198, 19, 248, 2), kIPv4, false);
  ASSERT_TRUE(r_or) << r_or.error().String();
  auto r = *std::move(r_or);
  // The reserved 60 bytes give the headers room in front of the 8-byte payload.
  PacketBuffer* p = NewPacketBuffer(
      {.ReserveHeaderBytes = 60, .Payload = buffer::Buffer::MakeWithData(std::vector<uint8_t>(8))});
  ASSERT_FALSE(nic->GetNetworkEndpoint(kIPv4)->WritePacket(r.get(), {17, 33, 0}, p));
  p->DecRef();
  std::lock_guard l(link->mu);
  ASSERT_EQ(link->written.size(), 1u);
  const auto& w = link->written[0];
  EXPECT_EQ(w.type, PacketOutgoing);
  EXPECT_EQ(w.route.RemoteAddress, V4(198, 19, 248, 2));
  EXPECT_EQ(w.route.LocalAddress, V4(198, 19, 248, 1));
  // A 20-byte IPv4 header plus the 8 payload bytes. Byte 8 of the header is the TTL and byte 9 the
  // transport protocol.
  ASSERT_EQ(w.bytes.size(), 28u);
  EXPECT_EQ(w.bytes[8], 33) << "TTL from the parameters";
  EXPECT_EQ(w.bytes[9], 17);
}

TEST_F(NICTest, ForwardingSwitches) {
  EXPECT_EQ(s->SetNICForwarding(9, kIPv4, true).err(), ErrUnknownNICID);
  // 0x9999 has no endpoint at all, while 0x0806 has one that cannot forward, hence the two
  // different errors.
  EXPECT_EQ(s->SetNICForwarding(1, 0x9999, true).err(), ErrUnknownProtocol);
  EXPECT_EQ(s->SetNICForwarding(1, 0x0806, true).err(), ErrNotSupported);
  // The returned value is the setting before the call: false the first time, true the second.
  EXPECT_EQ(s->SetNICForwarding(1, kIPv4, true), ErrorOr<bool>(false));
  EXPECT_EQ(s->SetNICForwarding(1, kIPv4, true), ErrorOr<bool>(true));
  EXPECT_EQ(s->NICForwarding(1, kIPv4), ErrorOr<bool>(true));
  EXPECT_EQ(s->SetNICMulticastForwarding(1, kIPv6, true).value(), false);
  EXPECT_EQ(s->NICMulticastForwarding(1, kIPv6), ErrorOr<bool>(true));
  EXPECT_EQ(s->NICMulticastForwarding(1, 0x0806).err(), ErrNotSupported);

  // A protocol that cannot forward is refused on the first NIC, and the default is unchanged.
  EXPECT_EQ(s->SetForwardingDefaultAndAllNICs(0x0806, true), ErrNotSupported);
  // Changes NIC 1, which already exists, as well as the default that NIC 2 takes on below.
  ASSERT_FALSE(s->SetForwardingDefaultAndAllNICs(kIPv6, true));
  EXPECT_TRUE(s->NICForwarding(1, kIPv6).value());
  ASSERT_FALSE(s->CreateNIC(2, std::make_shared<FakeLink>()));
  EXPECT_TRUE(s->NICForwarding(2, kIPv6).value()) << "later NICs start with the default";
  // IPv4 was switched on for NIC 1 alone, which does not touch the default, so the new NIC starts
  // with it off.
  EXPECT_FALSE(s->NICForwarding(2, kIPv4).value());
  ASSERT_FALSE(s->SetForwardingDefaultAndAllNICs(kIPv6, false));
  ASSERT_FALSE(s->CreateNIC(3, std::make_shared<FakeLink>()));
  EXPECT_FALSE(s->NICForwarding(3, kIPv6).value());
  // Switching the default off also reaches NICs that had it on.
  EXPECT_FALSE(s->NICForwarding(1, kIPv6).value());
}

TEST_F(NICTest, MulticastRoutesNeedAProtocolThatForwardsThem) {
  const UnicastSourceAndMulticastDestination key{V4(10, 0, 0, 2), V4(224, 1, 1, 1)};
  // As with forwarding, a registered protocol without the ability gives ErrNotSupported and an
  // unregistered number gives ErrUnknownProtocol.
  EXPECT_EQ(s->AddMulticastRoute(0x0806, key, {}), ErrNotSupported);
  EXPECT_EQ(s->AddMulticastRoute(0x1234, key, {}), ErrUnknownProtocol);
  EXPECT_EQ(s->RemoveMulticastRoute(0x0806, key), ErrNotSupported);
  EXPECT_EQ(s->MulticastRouteLastUsedTime(0x1234, key).err(), ErrUnknownProtocol);
  EXPECT_EQ(s->EnableMulticastForwardingForProtocol(0x0806, nullptr).err(), ErrNotSupported);
  EXPECT_EQ(s->DisableMulticastForwardingForProtocol(0x1234), ErrUnknownProtocol);
}

TEST_F(NICTest, GroupMembership) {
  EXPECT_EQ(s->JoinGroup(kIPv4, 9, V4(224, 0, 0, 251)), ErrUnknownNICID);
  EXPECT_EQ(s->JoinGroup(0x0806, 1, V4(224, 0, 0, 251)), ErrNotSupported);
  // Joining does not tell the two cases apart: an unregistered protocol gives ErrNotSupported too,
  // unlike the forwarding calls.
  EXPECT_EQ(s->JoinGroup(0x1234, 1, V4(224, 0, 0, 251)), ErrNotSupported);
  ASSERT_FALSE(s->JoinGroup(kIPv4, 1, V4(224, 0, 0, 251)));
  EXPECT_EQ(s->IsInGroup(1, V4(224, 0, 0, 251)), ErrorOr<bool>(true));
  EXPECT_EQ(s->IsInGroup(1, V4(224, 0, 0, 252)), ErrorOr<bool>(false));
  EXPECT_EQ(s->IsInGroup(9, V4(224, 0, 0, 251)).err(), ErrUnknownNICID);
  ASSERT_FALSE(s->LeaveGroup(kIPv4, 1, V4(224, 0, 0, 251)));
  EXPECT_FALSE(s->IsInGroup(1, V4(224, 0, 0, 251)).value());
}

TEST_F(NICTest, ReceiveOffloadPassesEveryPacketStraightOn) {
  EXPECT_EQ(s->GROTimeout(1), ErrorOr<Duration>(Duration(0)));
  EXPECT_EQ(s->SetGROTimeout(9, std::chrono::milliseconds(1)), ErrUnknownNICID);
  // A nonzero interval turns receive offload on, the setting under which packets could be held
  // back.
  ASSERT_FALSE(s->SetGROTimeout(1, std::chrono::milliseconds(1)));
  EXPECT_EQ(s->GROTimeout(1).value(), std::chrono::milliseconds(1));
  ASSERT_FALSE(s->SetPromiscuousMode(1, true));
  std::vector<TransportEndpointID> seen;
  // No endpoint is registered, so packets fall through to this default handler; returning true
  // reports them as handled.
  s->SetTransportProtocolHandler(6, [&](const TransportEndpointID& id, PacketBuffer*) {
    seen.push_back(id);
    return true;
  });
  for (uint16_t port = 1; port <= 3; port++) {
    link->Deliver(kIPv4, IPv4Packet(V4(10, 0, 0, 2), V4(10, 0, 0, 1), 6, port, 80, 100));
    // Source ports run from 1 to 3, so after each delivery the number seen must equal the port. A
    // held packet would leave it one short.
    EXPECT_EQ(seen.size(), port) << "delivered at once, not held";
  }
}

TEST_F(NICTest, EnableFailureInTheMiddleLeavesTheNICDisabled) {
  auto link2 = std::make_shared<FakeLink>();
  ASSERT_FALSE(s->CreateNICWithOptions(2, link2, {.Disabled = true}));
  // Index 1 is the endpoint made for NIC 2; index 0 belongs to the fixture's NIC 1.
  auto v4 = ip4->Endpoints()[1], v6 = ip6->Endpoints()[1];
  // Endpoints are enabled in protocol-number order: 0x0800, 0x0806, 0x86dd. Fail the last.
  v6->FailNextEnable(ErrNoBufferSpace);
  EXPECT_EQ(s->EnableNIC(2), ErrNoBufferSpace);
  EXPECT_FALSE(s->IsNICEnabled(2));
  // IPv4 was enabled before IPv6 failed, so a false here shows that it was disabled again.
  EXPECT_FALSE(v4->Enabled());
  link2->Deliver(kIPv4, IPv4Packet(V4(10, 0, 0, 2), V4(10, 0, 0, 1), 17, 1, 2));
  EXPECT_TRUE(v4->Dispositions().empty()) << "a NIC that failed to enable takes nothing";
  // The injected failure applies to one enable only, so a second attempt on the same NIC goes
  // through.
  ASSERT_FALSE(s->EnableNIC(2));
  EXPECT_TRUE(s->IsNICEnabled(2));
  EXPECT_TRUE(v6->Enabled());
}

}  // namespace
}  // namespace pkg::tcpip::stack
