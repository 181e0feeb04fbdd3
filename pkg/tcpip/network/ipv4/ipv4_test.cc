/*
 * Feeds hand-built IPv4 packets to the endpoint and checks what comes out, with a recording link
 * in place of a network and a fake clock that the tests advance by hand. Pkt::Build makes the
 * bytes, Inject passes them to the link's dispatcher, and the result shows up as a Delivery noted
 * by a transport handler or as a packet written to the link. Packets on this link have no Ethernet
 * header, so byte 20 is the first after a plain IPv4 header. Reading the link with Take or ICMPOut
 * also empties it, so a test sees what was sent since the last read.
 */
#include "pkg/tcpip/network/ipv4/ipv4.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/parse/parse.h"
#include "pkg/tcpip/stack/testutil/minimal_ip.h"
#include "pkg/tcpip/stack/testutil/recording_link.h"

namespace pkg::tcpip::network::ipv4 {
namespace {

using namespace std::chrono_literals;
using stack::PacketBuffer;
using stack::TransportEndpointID;
using stack::testutil::RecordingLink;

Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return AddrFrom4({a, b, c, d}); }

const Address kStack = V4(198, 19, 248, 1);
const Address kGuest = V4(198, 19, 248, 2);
// Not assigned to the NIC: packets for it get in through promiscuous mode, and the fixture stores
// it in KAddrHost4 as the address whose echo requests the stack answers itself.
const Address kHost = V4(198, 19, 248, 254);

// Builds an IPv4 packet: 20-byte header, `opts` (padded to 4), then `payload`.
struct Pkt {
  Address src = kGuest;
  Address dst = kStack;
  uint8_t proto = 17;
  uint8_t ttl = 64;
  uint8_t tos = 0;
  uint16_t id = 0x1234;
  uint8_t flags = 0;
  // Must be a multiple of 8, since Build stores offset >> 3 and the low bits are lost.
  uint16_t offset = 0;  // bytes
  std::vector<uint8_t> opts;
  std::vector<uint8_t> payload;
  int version = 4;
  int ihl = -1;  // words; -1: computed
  // A value here goes into the header field alone and the buffer keeps its real size, so a packet
  // can claim a length it does not have.
  int total = -1;
  bool bad_checksum = false;

  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> o = opts;
    while (o.size() % 4) o.push_back(0);
    std::vector<uint8_t> b(20 + o.size() + payload.size());
    // The options were padded to whole words first, so the division is exact: 11 option bytes
    // become 12, and (20+12)/4 gives 8 words.
    const int hl = ihl >= 0 ? ihl : static_cast<int>(20 + o.size()) / 4;
    b[0] = static_cast<uint8_t>(version << 4 | hl);
    b[1] = tos;
    const int tl = total >= 0 ? total : static_cast<int>(b.size());
    b[2] = static_cast<uint8_t>(tl >> 8);
    b[3] = static_cast<uint8_t>(tl);
    b[4] = static_cast<uint8_t>(id >> 8);
    b[5] = static_cast<uint8_t>(id);
    // The offset field counts units of 8 bytes and sits below three flag bits. With flags 1 and
    // offset 1480 the result is 0x2000 | 185, or 0x20b9.
    const uint16_t ff = static_cast<uint16_t>(flags << 13 | offset >> 3);
    b[6] = static_cast<uint8_t>(ff >> 8);
    b[7] = static_cast<uint8_t>(ff);
    b[8] = ttl;
    b[9] = proto;
    std::copy_n(src.AsSlice().data(), 4, &b[12]);
    std::copy_n(dst.AsSlice().data(), 4, &b[16]);
    std::copy(o.begin(), o.end(), b.begin() + 20);
    std::copy(payload.begin(), payload.end(), b.begin() + 20 + static_cast<long>(o.size()));
    // The sum is taken while bytes 10 and 11 are still zero. It covers the header length as
    // claimed, but at least 20 bytes and never past the buffer: ihl 4 claims 16 and still gets a
    // checksum over 20.
    const size_t hlen = std::min<size_t>(b.size(), std::max(20, hl * 4));
    uint16_t sum = static_cast<uint16_t>(~checksum::Checksum(std::span(b).first(hlen), 0));
    if (bad_checksum) sum ^= 0x5555;
    b[10] = static_cast<uint8_t>(sum >> 8);
    b[11] = static_cast<uint8_t>(sum);
    return b;
  }
};

// The data argument counts the bytes after the 8-byte header, which hold 0xab. The checksum stays
// zero, which in UDP over IPv4 means that none was computed.
std::vector<uint8_t> UDP(uint16_t sport, uint16_t dport, size_t data = 0) {
  std::vector<uint8_t> u(8 + data, 0xab);
  u[0] = static_cast<uint8_t>(sport >> 8);
  u[1] = static_cast<uint8_t>(sport);
  u[2] = static_cast<uint8_t>(dport >> 8);
  u[3] = static_cast<uint8_t>(dport);
  u[4] = static_cast<uint8_t>((8 + data) >> 8);
  u[5] = static_cast<uint8_t>(8 + data);
  u[6] = u[7] = 0;
  return u;
}

// An echo request, type 8, whose data bytes count up from 0 and wrap after 255. The checksum is
// computed while its own field is zero; bad then flips one bit of it.
std::vector<uint8_t> Echo(uint16_t ident, uint16_t seq, size_t data, bool bad = false) {
  std::vector<uint8_t> m(8 + data);
  m[0] = 8;
  m[4] = static_cast<uint8_t>(ident >> 8);
  m[5] = static_cast<uint8_t>(ident);
  m[6] = static_cast<uint8_t>(seq >> 8);
  m[7] = static_cast<uint8_t>(seq);
  for (size_t i = 0; i < data; i++) m[8 + i] = static_cast<uint8_t>(i);
  uint16_t sum = static_cast<uint16_t>(~checksum::Checksum(m, 0));
  if (bad) sum ^= 1;
  m[2] = static_cast<uint8_t>(sum >> 8);
  m[3] = static_cast<uint8_t>(sum);
  return m;
}

bool ValidIPv4Checksum(std::span<const uint8_t> b) {
  const size_t hl = (b[0] & 0xf) * 4;
  return checksum::Checksum(b.first(hl), 0) == 0xffff;
}

struct Delivery {
  TransportEndpointID id;
  bool broadcast;
  std::vector<uint8_t> network_header;
  int data_size;
};

class IPv4Test : public ::testing::Test {
 protected:
  IPv4Test() {
    KAddrHost4 = kHost;
    clock_ = std::make_shared<FakeClock>();
    stack::Options o;
    o.NetworkProtocols = {NewProtocol};
    o.TransportProtocols = {stack::testutil::MinimalTransportFactory(17, &udp_),
                            stack::testutil::MinimalTransportFactory(1, &icmp_)};
    o.Clock = clock_;
    s_ = stack::Stack::New(std::move(o));
    link_ = std::make_shared<RecordingLink>();
    EXPECT_FALSE(s_->CreateNIC(1, link_));
    EXPECT_FALSE(s_->AddProtocolAddress(1, {ProtocolNumber, {kStack, 24}}));
    EXPECT_FALSE(s_->SetPromiscuousMode(1, true));
    EXPECT_FALSE(s_->SetSpoofing(1, true));
    s_->SetRouteTable({{AddressWithPrefix{V4(0, 0, 0, 0), 0}.Subnet(), {}, 1}});
    for (auto proto : {17, 1}) {
      s_->SetTransportProtocolHandler(
          proto, [this, proto](const TransportEndpointID& id, PacketBuffer* p) {
            auto nh = p->NetworkHeader().Slice();
            (proto == 17 ? udp_seen_ : icmp_seen_)
                .push_back({id, p->NetworkPacketInfo.LocalAddressBroadcast,
                            std::vector<uint8_t>(nh.begin(), nh.end()), p->Data().Size()});
            // True claims the packet. False leaves it to the transport's answer for unknown
            // destinations, which is set below for UDP to a port unreachable error.
            return take_;
          });
    }
    // udp_ is filled by the factory when the stack is built, so this has to come after Stack::New.
    udp_->unknown_answer =
        stack::UnknownDestinationPacketDisposition::UnknownDestinationUnreachable;
    proto_ = dynamic_cast<protocol*>(s_->NetworkProtocolInstance(ProtocolNumber).get());
    ep_ = std::dynamic_pointer_cast<endpoint>(s_->GetNIC(1)->GetNetworkEndpoint(ProtocolNumber));
    link_->Take();
  }
  ~IPv4Test() override {
    s_->Close();
    KAddrHost4 = Address();
  }

  // Hands the bytes over as the link would, with the IPv4 header still part of the payload. The
  // reference is dropped afterwards; anything that keeps the packet, such as reassembly, has to
  // hold its own.
  void Inject(const std::vector<uint8_t>& b, bool rx_validated = false) {
    PacketBuffer* p = stack::NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(b)});
    p->RXChecksumValidated = rx_validated;
    link_->dispatcher->DeliverNetworkPacket(ProtocolNumber, p);
    p->DecRef();
  }
  // The ICMP errors (type, code, pointer byte) the stack wrote.
  struct Err {
    uint8_t type, code, byte4;
    size_t size;
  };
  // Takes everything off the link and keeps the ICMP packets, so other packets are lost to later
  // checks. It reads fixed offsets that suit a 20-byte IPv4 header: 20 is the type, 21 the code
  // and 24 the byte that carries the pointer in a parameter problem.
  std::vector<Err> ICMPOut() {
    std::vector<Err> out;
    for (auto& b : link_->Take()) {
      if (b.size() >= 28 && b[9] == 1) out.push_back({b[20], b[21], b[24], b.size()});
    }
    return out;
  }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<stack::testutil::MinimalTransport> udp_, icmp_;
  std::unique_ptr<stack::Stack> s_;
  std::shared_ptr<RecordingLink> link_;
  protocol* proto_ = nullptr;
  std::shared_ptr<endpoint> ep_;
  bool take_ = true;
  std::vector<Delivery> udp_seen_, icmp_seen_;
};

TEST_F(IPv4Test, MTUFollowsTheLink) {
  struct Case {
    // The endpoint's MTU is the link's less the 20-byte header. Links below 68, the smallest MTU
    // IPv4 allows, give 0, and 70000 is first cut to 65535, which leaves 65515.
    uint32_t link, want;
  } cases[] = {{67, 0}, {68, 48}, {1500, 1480}, {70000, 65515}};
  for (auto c : cases) {
    SCOPED_TRACE(c.link);
    link_->mtu = c.link;
    EXPECT_EQ(ep_->MTU(), c.want);
  }
}

TEST_F(IPv4Test, EnableJoinsAllSystemsAndHoldsBroadcast) {
  EXPECT_TRUE(ep_->IsInGroup(header::IPv4AllSystems()));
  auto b = ep_->AcquireAssignedAddress(header::IPv4Broadcast(), false,
                                       stack::PrimaryEndpointBehavior::NeverPrimaryEndpoint);
  ASSERT_TRUE(b);
  b->DecRef();
  EXPECT_EQ(ep_->MainAddress().address, kStack);
  EXPECT_FALSE(ep_->Enable()) << "a second enable changes nothing";
  ep_->Disable();
  // The second call must be harmless, and Enable after it must join the all-systems group afresh.
  ep_->Disable();
  EXPECT_FALSE(ep_->IsInGroup(header::IPv4AllSystems()));
  EXPECT_FALSE(ep_->AcquireAssignedAddress(header::IPv4Broadcast(), false,
                                           stack::PrimaryEndpointBehavior::NeverPrimaryEndpoint));
  EXPECT_FALSE(ep_->Enable());
  EXPECT_TRUE(ep_->IsInGroup(header::IPv4AllSystems()));
  EXPECT_EQ(ep_->JoinGroup(V4(10, 0, 0, 1)), ErrBadAddress);
  EXPECT_EQ(ep_->LeaveGroup(V4(239, 0, 0, 9)), ErrBadLocalAddress);
}

TEST_F(IPv4Test, DefaultTTLOptionAndAddresses) {
  DefaultTTLOption o;
  o.value = 0;
  EXPECT_FALSE(proto_->SetOption(o));
  EXPECT_EQ(ep_->DefaultTTL(), 0) << "0 is accepted and stored";
  o.value = 64;
  EXPECT_FALSE(proto_->SetOption(o));
  DefaultTTLOption got;
  EXPECT_FALSE(proto_->Option(got));
  EXPECT_EQ(got.value, 64);
  Pkt p;
  p.src = V4(192, 0, 2, 1);
  p.dst = V4(192, 0, 2, 2);
  auto b = p.Build();
  auto [src, dst] = proto_->ParseAddresses(b);
  EXPECT_EQ(src, V4(192, 0, 2, 1));
  EXPECT_EQ(dst, V4(192, 0, 2, 2));
  EXPECT_FALSE(proto_->isUnicastAddress(V4(0, 0, 0, 0)));
  EXPECT_FALSE(proto_->isUnicastAddress(header::IPv4Broadcast()));
  EXPECT_FALSE(proto_->isUnicastAddress(V4(224, 0, 0, 5)));
  ASSERT_FALSE(s_->AddProtocolAddress(1, {ProtocolNumber, {V4(192, 0, 2, 255), 24}}));
  EXPECT_FALSE(proto_->isUnicastAddress(V4(192, 0, 2, 255)))
      << "assigned, but its subnet's broadcast";
  EXPECT_TRUE(proto_->isUnicastAddress(V4(198, 19, 248, 7)));
}

TEST_F(IPv4Test, SourceChoiceTakesTheLongestPrefix) {
  ASSERT_FALSE(s_->RemoveAddress(1, kStack));
  ASSERT_FALSE(s_->AddProtocolAddress(1, {ProtocolNumber, {V4(10, 1, 0, 1), 16}}));
  ASSERT_FALSE(s_->AddProtocolAddress(1, {ProtocolNumber, {V4(10, 1, 2, 1), 24}}));
  ASSERT_FALSE(s_->AddProtocolAddress(1, {ProtocolNumber, {V4(10, 9, 0, 1), 16}}));
  struct Case {
    Address remote, want;
  } cases[] = {{V4(10, 1, 2, 3), V4(10, 1, 2, 1)},
               {V4(10, 1, 9, 9), V4(10, 1, 0, 1)},  // 10.1.0.1 and 10.1.2.1 tie at /20
               {V4(10, 9, 1, 1), V4(10, 9, 0, 1)},
               {V4(192, 0, 2, 1), V4(10, 1, 0, 1)}};  // nothing shared: the first
  for (auto c : cases) {
    SCOPED_TRACE(c.remote.String());
    auto a = ep_->AcquireOutgoingPrimaryAddress(c.remote, false);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->GetAddressWithPrefix().address, c.want);
    a->DecRef();
  }
}

TEST_F(IPv4Test, ReceiveValidation) {
  // The plain packet is 28 bytes long, so a total of 16 falls short of the header and 60 goes past
  // the end. Build still gives these packets a matching checksum, so the drop comes from the field
  // under test. Promiscuous mode opens the way for a foreign unicast address but not for a group
  // that was not joined.
  struct Case {
    const char* name;
    Pkt p;
    bool rx_validated;
    bool delivered;
  } cases[] = {
      {"plain", {.payload = UDP(5000, 53)}, false, true},
      {"ihl 4", {.payload = UDP(5000, 53), .ihl = 4}, false, false},
      {"total below header", {.payload = UDP(5000, 53), .total = 16}, false, false},
      {"total beyond packet", {.payload = UDP(5000, 53), .total = 60}, false, false},
      {"version 6", {.payload = UDP(5000, 53), .version = 6}, false, false},
      {"bad checksum", {.payload = UDP(5000, 53), .bad_checksum = true}, false, false},
      {"loopback source", {.src = V4(127, 0, 0, 1), .payload = UDP(5000, 53)}, false, false},
      {"loopback destination", {.dst = V4(127, 0, 0, 1), .payload = UDP(5000, 53)}, false, false},
      {"broadcast source",
       {.src = header::IPv4Broadcast(), .payload = UDP(5000, 53)},
       false,
       false},
      {"multicast source", {.src = V4(224, 1, 1, 1), .payload = UDP(5000, 53)}, false, false},
      {"outside address (promiscuous)",
       {.dst = V4(203, 0, 113, 7), .payload = UDP(5000, 53)},
       false,
       true},
      {"group not joined", {.dst = V4(239, 1, 1, 1), .payload = UDP(5000, 53)}, false, false},
      {"all systems", {.dst = V4(224, 0, 0, 1), .payload = UDP(5000, 53)}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    udp_seen_.clear();
    Inject(c.p.Build(), c.rx_validated);
    EXPECT_EQ(udp_seen_.size(), c.delivered ? 1u : 0u);
  }
  // A link that validated the checksum: the header checksum is not looked at.
  udp_seen_.clear();
  auto b = Pkt{.payload = UDP(5000, 53), .bad_checksum = true}.Build();
  PacketBuffer* p = stack::NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(b)});
  p->RXChecksumValidated = true;
  ep_->HandlePacket(p);
  p->DecRef();
  EXPECT_EQ(udp_seen_.size(), 1u);

  ep_->Disable();
  udp_seen_.clear();
  Inject(Pkt{.payload = UDP(5000, 53)}.Build());
  EXPECT_TRUE(udp_seen_.empty()) << "disabled";
}

TEST_F(IPv4Test, BroadcastIsMarkedAndNeverAnsweredWithErrors) {
  take_ = false;  // no endpoint: the transport answers "port unreachable"
  for (Address dst : {header::IPv4Broadcast(), V4(198, 19, 248, 255)}) {
    SCOPED_TRACE(dst.String());
    udp_seen_.clear();
    Inject(Pkt{.dst = dst, .payload = UDP(68, 67)}.Build());
    ASSERT_EQ(udp_seen_.size(), 1u);
    EXPECT_TRUE(udp_seen_[0].broadcast);
    EXPECT_TRUE(ICMPOut().empty());
  }
  // The same datagram to the unicast address does draw an error, which shows that the destination
  // caused the silence above.
  Inject(Pkt{.payload = UDP(68, 67)}.Build());
  auto errs = ICMPOut();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].type, 3);
  EXPECT_EQ(errs[0].code, 3);
  Inject(Pkt{.proto = 253, .payload = {1, 2, 3, 4, 5, 6, 7, 8}}.Build());
  errs = ICMPOut();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].type, 3);
  EXPECT_EQ(errs[0].code, 2);
}

// Cuts a UDP datagram of total bytes, its 8-byte header included, into packets that share one id.
// The piece size must be a multiple of 8 to survive the offset field. For 3000 and 1480 the pieces
// are 1480, 1480 and 40 bytes at offsets 0, 1480 and 2960, and the last lacks the More flag.
std::vector<Pkt> Fragments(size_t total, size_t piece, uint16_t id) {
  std::vector<uint8_t> all = UDP(7000, 53, total - 8);
  for (size_t i = 8; i < all.size(); i++) all[i] = static_cast<uint8_t>(i * 13);
  std::vector<Pkt> out;
  for (size_t off = 0; off < total; off += piece) {
    Pkt p;
    p.id = id;
    p.offset = static_cast<uint16_t>(off);
    const size_t n = std::min(piece, total - off);
    p.flags = off + n < total ? header::IPv4FlagMoreFragments : 0;
    p.payload.assign(all.begin() + static_cast<long>(off),
                     all.begin() + static_cast<long>(off + n));
    out.push_back(p);
  }
  return out;
}

TEST_F(IPv4Test, ReassemblyDeliversOneWholePacket) {
  auto frags = Fragments(3000, 1480, 77);
  // The last fragment now comes first, so pieces must be kept until the hole in front of them is
  // filled.
  std::swap(frags[0], frags[2]);
  for (auto& f : frags) Inject(f.Build());
  ASSERT_EQ(udp_seen_.size(), 1u);
  // The delivered header has been rewritten for the whole datagram: 20+3000 bytes, no offset, no
  // More flag and a fresh checksum.
  header::IPv4 h{std::span<uint8_t>(udp_seen_[0].network_header)};
  EXPECT_EQ(h.TotalLength(), 3020);
  EXPECT_EQ(h.FragmentOffset(), 0);
  EXPECT_FALSE(h.More());
  EXPECT_TRUE(h.IsChecksumValid());
  EXPECT_EQ(udp_seen_[0].data_size, 3000 - 8);
}

TEST_F(IPv4Test, ReassemblyRefusesWhatCannotBeDescribed) {
  // 65520 payload bytes with a 20-byte header: the total length would wrap the 16-bit field.
  for (auto& f : Fragments(65520, 1456, 91)) Inject(f.Build());
  EXPECT_TRUE(udp_seen_.empty());
  // 65512 bytes fit exactly (65532 in all).
  for (auto& f : Fragments(65512, 1456, 92)) Inject(f.Build());
  ASSERT_EQ(udp_seen_.size(), 1u);
  udp_seen_.clear();
  // Beyond 65536 bytes of payload: dropped as it arrives.
  Pkt far{.id = 93, .flags = 0, .offset = 65528, .payload = std::vector<uint8_t>(16, 1)};
  Pkt first{.id = 93, .flags = header::IPv4FlagMoreFragments, .payload = UDP(1, 2)};
  Inject(first.Build());
  Inject(far.Build());
  EXPECT_TRUE(udp_seen_.empty());
  // The one entry left is id 93 with its first fragment: the oversized piece was dropped without
  // ending it. The same count below shows that an empty fragment opens no entry.
  EXPECT_EQ(proto_->fragmentation().ReassemblerCountForTesting(), 1u);
  // A fragment with no payload.
  Inject(Pkt{.id = 94, .flags = header::IPv4FlagMoreFragments}.Build());
  EXPECT_EQ(proto_->fragmentation().ReassemblerCountForTesting(), 1u);
}

TEST_F(IPv4Test, ReassemblyTimeoutSendsTimeExceeded) {
  auto frags = Fragments(3000, 1480, 55);
  Inject(frags[0].Build());
  // Goes past the reassembly timeout, which ends the entry with time exceeded, type 11 code 1. The
  // error quotes the first fragment, so without one, as below, nothing is sent.
  clock_->Advance(31s);
  auto errs = ICMPOut();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].type, 11);
  EXPECT_EQ(errs[0].code, 1);
  Inject(frags[1].Build());  // no offset 0: silence
  clock_->Advance(31s);
  EXPECT_TRUE(ICMPOut().empty());
}

// Option bytes helpers.
std::vector<uint8_t> RR(int len = 11, int ptr = 4) {
  std::vector<uint8_t> o(static_cast<size_t>(len), 0);
  o[0] = 7;
  o[1] = static_cast<uint8_t>(len);
  o[2] = static_cast<uint8_t>(ptr);
  return o;
}
// The overflow count takes the high half of byte 3 and the flags the low half: overflow 15 with
// flags 0 gives 0xf0. In an empty option the first free slot is at pointer 5.
std::vector<uint8_t> TS(int len, int ptr, int overflow, int flags) {
  std::vector<uint8_t> o(static_cast<size_t>(len), 0);
  o[0] = 68;
  o[1] = static_cast<uint8_t>(len);
  o[2] = static_cast<uint8_t>(ptr);
  o[3] = static_cast<uint8_t>(overflow << 4 | flags);
  return o;
}
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(IPv4Test, OptionProblemsGiveParameterProblemPointers) {
  // A pointer is 20 for the fixed header, plus where the option starts, plus the bad byte within
  // it. The second record route starts after 7+1 bytes, so 28. In RR(9, 8) a 4-byte slot at
  // pointer 8 would run to byte 11 of a 9-byte option, so the pointer byte is blamed. A timestamp
  // of 8 bytes with pointer 9 is full: overflow 3 can still be raised, 15 cannot.
  struct Case {
    const char* name;
    std::vector<uint8_t> opts;
    std::optional<int> pointer;  // none: delivered
  } cases[] = {
      {"record route", RR(), std::nullopt},
      {"two record routes", Cat({RR(7), {1}, RR(7)}), 20 + 8},
      {"router alert value 1", {148, 4, 0, 1}, 20 + 2},
      {"router alert value 0", {148, 4, 0, 0}, std::nullopt},
      {"timestamp flags 2", TS(12, 5, 0, 2), 20 + 3},
      {"timestamp pointer 4", TS(12, 4, 0, 0), 20 + 2},
      {"full timestamp, overflow 15", TS(8, 9, 15, 0), 20 + 3},
      {"full timestamp, overflow 3", TS(8, 9, 3, 0), std::nullopt},
      {"full prespecified timestamp", TS(12, 13, 15, 3), std::nullopt},
      {"record route too short", RR(3, 4), 20 + 1},
      {"record route pointer 3", RR(7, 3), 20 + 2},
      {"record route entry cut", RR(9, 8), 20 + 2},
      {"unknown option kept", {0x9e, 4, 1, 2}, std::nullopt},
      {"option running past the area", {0x9e, 9, 1, 2}, 20},  // at the option, as Linux points
      {"bytes after end of list ignored", {1, 0, 7, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    udp_seen_.clear();
    link_->Take();
    Inject(Pkt{.opts = c.opts, .payload = UDP(5000, 53)}.Build());
    auto errs = ICMPOut();
    if (!c.pointer) {
      EXPECT_EQ(udp_seen_.size(), 1u);
      EXPECT_TRUE(errs.empty());
      continue;
    }
    EXPECT_TRUE(udp_seen_.empty());
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].type, 12);
    EXPECT_EQ(errs[0].byte4, *c.pointer);
  }
}

TEST_F(IPv4Test, SendFragmentsAboveTheMTU) {
  // Fragment data is cut to a multiple of 8 except in the last piece. A link MTU of 1006 leaves
  // 986 bytes after the header, rounded down to 984, so 2000 bytes go as 984, 984 and 32.
  struct Case {
    uint32_t link_mtu;
    size_t payload;
    std::vector<size_t> pieces;
  } cases[] = {{1500, 1480, {1480}}, {1500, 1481, {1480, 1}}, {1006, 2000, {984, 984, 32}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    link_->mtu = c.link_mtu;
    auto r_or = s_->FindRoute(1, kStack, kGuest, ProtocolNumber, false);
    ASSERT_TRUE(r_or) << r_or.error().String();
    auto r = *std::move(r_or);
    std::vector<uint8_t> data(c.payload);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i);
    PacketBuffer* p = stack::NewPacketBuffer({.ReserveHeaderBytes = ep_->MaxHeaderLength(),
                                              .Payload = buffer::Buffer::MakeWithData(data)});
    ASSERT_FALSE(ep_->WritePacket(r.get(), {17, 64, 0}, p));
    p->DecRef();
    auto out = link_->Take();
    ASSERT_EQ(out.size(), c.pieces.size());
    std::vector<uint8_t> joined;
    uint16_t id = 0;
    for (size_t i = 0; i < out.size(); i++) {
      header::IPv4 h{std::span<uint8_t>(out[i])};
      EXPECT_TRUE(ValidIPv4Checksum(out[i]));
      EXPECT_EQ(h.TotalLength(), 20 + c.pieces[i]);
      EXPECT_EQ(h.More(), i + 1 < out.size());
      // joined holds the data of the earlier fragments, so its size is the byte offset this one
      // must carry.
      EXPECT_EQ(h.FragmentOffset(), joined.size());
      EXPECT_EQ(h.Flags() & header::IPv4FlagDontFragment, 0);
      if (i == 0) id = h.ID();
      EXPECT_EQ(h.ID(), id) << "one identification for all fragments";
      joined.insert(joined.end(), out[i].begin() + 20, out[i].end());
    }
    EXPECT_EQ(joined, data);
  }
}

TEST_F(IPv4Test, IdentificationsAreConsecutivePerFlow) {
  auto r_or = s_->FindRoute(1, kStack, kGuest, ProtocolNumber, false);
  ASSERT_TRUE(r_or) << r_or.error().String();
  auto r = *std::move(r_or);
  std::vector<uint16_t> ids;
  for (int i = 0; i < 3; i++) {
    PacketBuffer* p = stack::NewPacketBuffer({.ReserveHeaderBytes = 60});
    ASSERT_FALSE(ep_->WritePacket(r.get(), {17, 64, 0}, p));
    p->DecRef();
    auto out = link_->Take();
    ASSERT_EQ(out.size(), 1u);
    ids.push_back(header::IPv4(std::span<uint8_t>(out[0])).ID());
  }
  EXPECT_EQ(static_cast<uint16_t>(ids[0] + 1), ids[1]);
  EXPECT_EQ(static_cast<uint16_t>(ids[1] + 1), ids[2]);
}

TEST_F(IPv4Test, HeaderIncludedPackets) {
  auto r_or = s_->FindRoute(1, kStack, kGuest, ProtocolNumber, false);
  ASSERT_TRUE(r_or) << r_or.error().String();
  auto r = *std::move(r_or);
  auto write = [&](std::vector<uint8_t> b) {
    PacketBuffer* p = stack::NewPacketBuffer(
        {.ReserveHeaderBytes = 0, .Payload = buffer::Buffer::MakeWithData(b)});
    Error e = ep_->WriteHeaderIncludedPacket(r.get(), p);
    p->DecRef();
    return e;
  };
  // The stack completes the caller's header instead of adding one. It rewrites the total length
  // and the checksum and fills in an unspecified source. An identification of 0 is replaced unless
  // don't fragment is set, since only a packet that may be split needs one.
  struct Case {
    const char* name;
    Pkt p;
    Error want;
    int id;  // -1: any non-zero
  } cases[] = {
      {"id 0, don't fragment",
       {.id = 0, .flags = header::IPv4FlagDontFragment, .payload = UDP(1, 2)},
       {},
       0},
      {"id 0", {.id = 0, .payload = UDP(1, 2)}, {}, -1},
      {"id kept", {.id = 0x4242, .payload = UDP(1, 2)}, {}, 0x4242},
      {"source filled, length fixed",
       {.src = V4(0, 0, 0, 0), .id = 7, .payload = UDP(1, 2), .total = 3},
       {},
       7},
      {"ihl 4", {.payload = UDP(1, 2), .ihl = 4}, ErrMalformedHeader, 0},
      {"version 6", {.payload = UDP(1, 2), .version = 6}, ErrMalformedHeader, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link_->Take();
    EXPECT_EQ(write(c.p.Build()), c.want);
    auto out = link_->Take();
    if (c.want) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    header::IPv4 h{std::span<uint8_t>(out[0])};
    EXPECT_TRUE(ValidIPv4Checksum(out[0]));
    EXPECT_EQ(h.TotalLength(), out[0].size());
    EXPECT_EQ(h.SourceAddress(), c.p.src == V4(0, 0, 0, 0) ? kStack : c.p.src);
    if (c.id >= 0) {
      EXPECT_EQ(h.ID(), c.id);
    } else {
      EXPECT_NE(h.ID(), 0);
    }
  }
  EXPECT_EQ(write(std::vector<uint8_t>(19, 0x45)), ErrMalformedHeader);
}

TEST_F(IPv4Test, EchoToTheHostAddressIsAnsweredByTheStack) {
  Pkt req{
      .dst = kHost, .proto = 1, .ttl = 9, .tos = 0x10, .id = 0x7777, .payload = Echo(0x1d, 3, 56)};
  Inject(req.Build());
  EXPECT_TRUE(icmp_seen_.empty()) << "a request the stack answers is not handed over";
  auto out = link_->Take();
  ASSERT_EQ(out.size(), 1u);
  auto& b = out[0];
  header::IPv4 h{std::span<uint8_t>(b)};
  // The reply comes from kHost, not from the NIC's own address. It keeps the TOS and
  // identification of the request but starts with a TTL of 64 instead of the request's 9.
  EXPECT_EQ(h.SourceAddress(), kHost);
  EXPECT_EQ(h.DestinationAddress(), kGuest);
  EXPECT_EQ(h.TTL(), 64);
  EXPECT_EQ(h.ID(), 0x7777);
  EXPECT_EQ(h.TOS(), 0x10);
  EXPECT_TRUE(ValidIPv4Checksum(b));
  ASSERT_EQ(b.size(), 20u + 64u);
  EXPECT_EQ(b[20], 0);
  auto want = Echo(0x1d, 3, 56);
  EXPECT_TRUE(std::equal(want.begin() + 4, want.end(), b.begin() + 24)) << "ident, seq, data";
  EXPECT_EQ(checksum::Checksum(std::span(b).subspan(20), 0), 0xffff);
}

TEST_F(IPv4Test, EchoPolicy) {
  // Only a sound request to kHost is answered by the stack. Sound requests elsewhere, kStack
  // included, go to the transport handler, and a wrong ICMP checksum stops the request at either
  // kind of address.
  struct Case {
    const char* name;
    Address dst;
    bool bad_checksum;
    bool handed_over;
  } cases[] = {
      {"outside address", V4(8, 8, 8, 8), false, true},
      {"the stack's own address", kStack, false, true},
      {"bad checksum to the host address", kHost, true, false},
      {"bad checksum elsewhere", V4(8, 8, 8, 8), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    icmp_seen_.clear();
    Inject(Pkt{.dst = c.dst, .proto = 1, .payload = Echo(1, 1, 8, c.bad_checksum)}.Build());
    EXPECT_EQ(icmp_seen_.size(), c.handed_over ? 1u : 0u);
    EXPECT_TRUE(link_->Take().empty()) << "no reply";
  }
}

TEST_F(IPv4Test, EchoReplyCarriesRecordRouteAndDropsUnknownOptions) {
  Inject(Pkt{
      .dst = kHost, .proto = 1, .opts = Cat({{0x9e, 4, 1, 2}, RR(11)}), .payload = Echo(2, 2, 8)}
             .Build());
  auto out = link_->Take();
  ASSERT_EQ(out.size(), 1u);
  auto& b = out[0];
  header::IPv4 h{std::span<uint8_t>(b)};
  // The unknown option is dropped and the 11-byte record route is padded to 12, so 20+12=32. The
  // address went into the slot at pointer 4, which is byte 20+3, and that moved the pointer to 8.
  ASSERT_EQ(h.HeaderLength(), 32);
  EXPECT_TRUE(ValidIPv4Checksum(b));
  EXPECT_EQ(b[20], 7) << "record route first: the unknown option is gone";
  EXPECT_EQ(b[22], 8) << "pointer advanced";
  EXPECT_EQ(AddrFrom4Slice(std::span(b).subspan(23, 4)), kStack) << "the main address recorded";
  EXPECT_EQ(b[32], 0) << "echo reply";
}

struct ErrorEndpoint : stack::TransportEndpoint {
  void HandlePacket(const TransportEndpointID&, PacketBuffer*) override {}
  void HandleError(const stack::TransportError& e, PacketBuffer*) override {
    kinds.push_back(static_cast<int>(e.Kind()));
    infos.push_back(e.Info());
  }
  uint64_t UniqueID() const override { return 99; }
  std::vector<int> kinds;
  std::vector<uint32_t> infos;
};

TEST_F(IPv4Test, ReceivedErrorsReachTheSendingEndpoint) {
  auto ep = std::make_shared<ErrorEndpoint>();
  // The registration is seen from the stack: local port 4000 at kStack, remote port 53. The quoted
  // packet is one the stack would have sent, so its source and destination must match this for the
  // error to find the endpoint.
  TransportEndpointID id{4000, kStack, 53, V4(192, 0, 2, 53)};
  ASSERT_FALSE(s_->RegisterTransportEndpoint({ProtocolNumber}, 17, id, ep, {}, 0));
  auto quoted = [&](uint16_t frag_offset) {
    return Pkt{
        .src = kStack, .dst = V4(192, 0, 2, 53), .offset = frag_offset, .payload = UDP(4000, 53, 4)}
        .Build();
  };
  // Wraps q in a destination unreachable message, type 3. Bytes 6 and 7 carry the next-hop MTU,
  // which matters for code 4, fragmentation needed.
  auto error = [&](uint8_t code, uint16_t mtu, std::vector<uint8_t> q) {
    std::vector<uint8_t> m(8, 0);
    m[0] = 3;
    m[1] = code;
    m[6] = static_cast<uint8_t>(mtu >> 8);
    m[7] = static_cast<uint8_t>(mtu);
    m.insert(m.end(), q.begin(), q.end());
    const uint16_t sum = static_cast<uint16_t>(~checksum::Checksum(m, 0));
    m[2] = static_cast<uint8_t>(sum >> 8);
    m[3] = static_cast<uint8_t>(sum);
    return Pkt{.src = V4(192, 0, 2, 53), .proto = 1, .payload = m}.Build();
  };
  Inject(error(4, 1400, quoted(0)));
  Inject(error(4, 60, quoted(0)));
  Inject(error(3, 0, quoted(0)));
  Inject(error(3, 0, quoted(8)));  // a later fragment quotes no transport header
  ASSERT_EQ(ep->kinds.size(), 3u);
  EXPECT_EQ(ep->kinds[0], 0);
  // 1400 less the 20-byte header. The second error names 60, under the IPv4 minimum of 68, and so
  // reports 0.
  EXPECT_EQ(ep->infos[0], 1380u);
  EXPECT_EQ(ep->infos[1], 0u);
  EXPECT_EQ(ep->kinds[2], static_cast<int>(stack::TransportErrorKind::PortUnreachableErrorKind));
  EXPECT_TRUE(ICMPOut().empty()) << "no error about an error";
}

TEST_F(IPv4Test, ErrorsAreQuotedWithinTheirSize) {
  take_ = false;
  // The first packet is 20+8+972=1000 bytes, and its error stops at 576, which leaves 576-28=548
  // for the quote. On the link of 80 the quote has 60-8=52 bytes; a 60-byte header, 40 of it
  // options, does not fit in that, so no error goes out.
  struct Case {
    uint32_t link_mtu;
    std::vector<uint8_t> opts;
    size_t udp_data;
    std::optional<size_t> want_size;  // of the whole error datagram
  } cases[] = {
      {1500, {}, 972, 576},                                 // a 1000-byte packet: 548 bytes quoted
      {1500, {}, 10, 20 + 8 + 38},                          // quoted whole
      {80, {}, 72, 20 + 8 + 52},                            // endpoint MTU 60: 52 bytes quoted
      {80, std::vector<uint8_t>(40, 1), 32, std::nullopt},  // a 60-byte header does not fit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link_mtu);
    link_->mtu = c.link_mtu;
    Inject(Pkt{.opts = c.opts, .payload = UDP(9, 9, c.udp_data)}.Build());
    auto errs = ICMPOut();
    if (!c.want_size) {
      EXPECT_TRUE(errs.empty());
      continue;
    }
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].size, *c.want_size);
  }
}

TEST_F(IPv4Test, NoErrorsAboutUnspecifiedSourcesOrICMPErrors) {
  take_ = false;
  Inject(Pkt{.src = V4(0, 0, 0, 0), .payload = UDP(1, 2)}.Build());
  EXPECT_TRUE(ICMPOut().empty());
  Inject(Pkt{.dst = V4(224, 0, 0, 1), .payload = UDP(1, 2)}.Build());
  EXPECT_TRUE(ICMPOut().empty());
  // An echo request with a bad option does draw an error.
  Inject(Pkt{.dst = kHost, .proto = 1, .opts = {148, 4, 0, 1}, .payload = Echo(1, 1, 8)}.Build());
  // The option check comes before the echo is answered, so the request yields a parameter problem
  // and no reply.
  auto errs = ICMPOut();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].type, 12);
}

TEST_F(IPv4Test, ErrorBurstIsRateLimited) {
  take_ = false;
  // The fake clock stands still in this loop, so no tokens come back and the count is exactly the
  // burst of 50.
  for (int i = 0; i < 100; i++) Inject(Pkt{.proto = 253, .payload = {1, 2, 3, 4}}.Build());
  EXPECT_EQ(ICMPOut().size(), 50u);
  // Fragmentation-needed is never limited.
  Pkt p{.payload = UDP(1, 2)};
  auto b = p.Build();
  PacketBuffer* pk = stack::NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(b)});
  ASSERT_TRUE(header::parse::IPv4(pk));
  pk->NICID = 1;
  for (int i = 0; i < 10; i++) {
    EXPECT_FALSE(proto_->returnError({icmpReason::Kind::FragmentationNeeded}, pk, true));
  }
  pk->DecRef();
  EXPECT_EQ(ICMPOut().size(), 10u);
}

}  // namespace
}  // namespace pkg::tcpip::network::ipv4

namespace pkg::tcpip::network::ipv4 {
namespace {

TEST_F(IPv4Test, IGMPOffOnlyCountsMemberships) {
  const Address g = V4(239, 1, 2, 3);
  EXPECT_FALSE(ep_->JoinGroup(g));
  // Joins are counted: after two of them the first LeaveGroup below keeps the membership and the
  // second ends it.
  EXPECT_FALSE(ep_->JoinGroup(g));
  EXPECT_TRUE(ep_->IsInGroup(g));
  // A query with router alert and TTL 1 changes nothing and draws nothing.
  std::vector<uint8_t> q = {0x11, 100, 0, 0, 239, 1, 2, 3};
  const uint16_t sum = static_cast<uint16_t>(~checksum::Checksum(q, 0));
  q[2] = static_cast<uint8_t>(sum >> 8);
  q[3] = static_cast<uint8_t>(sum);
  Inject(Pkt{.dst = V4(224, 0, 0, 1), .proto = 2, .ttl = 1, .opts = {148, 4, 0, 0}, .payload = q}
             .Build());
  // The query's response code of 100 means 10 seconds, so 20 are enough for a late report to show.
  clock_->Advance(20s);
  EXPECT_TRUE(link_->Take().empty());
  EXPECT_FALSE(ep_->LeaveGroup(g));
  EXPECT_TRUE(ep_->IsInGroup(g));
  EXPECT_FALSE(ep_->LeaveGroup(g));
  EXPECT_FALSE(ep_->IsInGroup(g));
}

TEST_F(IPv4Test, IGMPVersions) {
  // SetIGMPVersion returns the version it replaces, so the first call shows that 3 is the default.
  EXPECT_EQ(ep_->SetIGMPVersion(1), 3);
  EXPECT_EQ(ep_->GetIGMPVersion(), 1);
  EXPECT_EQ(ep_->SetIGMPVersion(2), 1);
  EXPECT_EQ(ep_->GetIGMPVersion(), 2);
  EXPECT_EQ(ep_->SetIGMPVersion(3), 2);
  EXPECT_EQ(ep_->GetIGMPVersion(), 3);
  igmpState s;
  // Codes below 128 count tenths of a second. From 128 on the code is a small floating-point
  // number, (mantissa + 16) << (exponent + 3): 128 has both parts 0, giving 16 << 3 = 128 tenths;
  // 255 has 15 and 7, giving 31 << 10 = 31744 tenths.
  EXPECT_EQ(s.V2QueryMaxRespCodeToV2Delay(100), Duration(10s));
  EXPECT_EQ(s.V2QueryMaxRespCodeToV2Delay(128), Duration(12800ms));
  EXPECT_EQ(s.V2QueryMaxRespCodeToV2Delay(255), Duration(3174400ms));
}

TEST(IPv4IGMPOnTest, JoinSendsAReportWithRouterAlertAndTTL1) {
  auto clock = std::make_shared<FakeClock>();
  stack::Options o;
  // IGMP is chosen when the protocol is created, so this test needs a stack of its own.
  o.NetworkProtocols = {NewProtocolWithOptions({.IGMP = {.Enabled = true}})};
  o.Clock = clock;
  auto s = stack::Stack::New(std::move(o));
  auto link = std::make_shared<RecordingLink>();
  ASSERT_FALSE(s->CreateNIC(1, link));
  ASSERT_FALSE(s->AddProtocolAddress(1, {ProtocolNumber, {kStack, 24}}));
  auto ep = std::dynamic_pointer_cast<endpoint>(s->GetNIC(1)->GetNetworkEndpoint(ProtocolNumber));
  link->Take();
  ASSERT_FALSE(ep->JoinGroup(V4(239, 1, 2, 3)));
  auto out = link->Take();
  ASSERT_EQ(out.size(), 1u);
  const auto& b = out[0];
  header::IPv4 h{std::span<uint8_t>(const_cast<uint8_t*>(b.data()), b.size())};
  EXPECT_EQ(h.TTL(), 1);
  EXPECT_EQ(h.Protocol(), 2);
  EXPECT_EQ(h.DestinationAddress(), V4(224, 0, 0, 22));
  EXPECT_EQ(h.SourceAddress(), kStack);
  // 20 bytes plus the 4-byte router alert option. The IGMP message thus starts at 24, its first
  // group record 8 bytes later at 32, and the group address in that record at 36.
  ASSERT_EQ(h.HeaderLength(), 24);
  EXPECT_EQ(b[20], 148) << "router alert";
  EXPECT_EQ(b[24], 0x22) << "IGMPv3 report";
  EXPECT_EQ(b[32], 4) << "CHANGE_TO_EXCLUDE_MODE";
  EXPECT_EQ(AddrFrom4Slice(std::span(b).subspan(36, 4)), V4(239, 1, 2, 3));
  EXPECT_EQ(checksum::Checksum(std::span(b).subspan(24), 0), 0xffff);
  // Reports are not acknowledged, so one repeat follows; 20 seconds on the fake clock are long
  // enough for it.
  clock->Advance(20s);
  EXPECT_EQ(link->Take().size(), 1u) << "the robustness repeat";
  s->Close();
}

}  // namespace
}  // namespace pkg::tcpip::network::ipv4
