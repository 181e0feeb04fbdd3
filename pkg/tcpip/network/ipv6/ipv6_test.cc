/*
 * Builds IPv6 packets byte by byte, feeds them to a stack whose one link records outgoing frames,
 * and checks what comes back out or reaches the transport layer. The small builders nest: a UDP or
 * ICMPv6 message, optionally behind extension headers, is wrapped in a fixed header and handed to
 * the fixture's inject call. Replies are read by draining the link's records, so a test empties
 * them before the step it measures. Handlers for protocols 17 and 58 note deliveries under the
 * fixture's mutex, which a test takes before looking. Tests of timers pass in a fake clock and
 * move it by hand.
 */
#include "pkg/tcpip/network/ipv6/ipv6.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/icmp.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/header/udp.h"
#include "pkg/tcpip/stack/iptables.h"
#include "pkg/tcpip/stack/testutil/minimal_ip.h"
#include "pkg/tcpip/stack/testutil/recording_link.h"

namespace pkg::tcpip::network::ipv6 {
namespace {

using stack::PacketBuffer;
using stack::testutil::RecordingLink;

// Groups before the "::" collect in `head` and groups after it in `tail`; the head is written from
// the front and the tail is aligned to the end, leaving zeros between. For "fd07:b51a:cc66:f0::1"
// the head fills bytes 0 to 7 and the single tail group lands in bytes 14 and 15. The text must be
// well formed, with at most eight 16-bit groups in total, because nothing here rejects bad input.
Address A(const std::string& text) {
  // Minimal text parser for the test addresses (groups separated by ':', one '::').
  std::array<uint8_t, 16> b{};
  std::vector<uint16_t> head, tail;
  bool dbl = false;
  size_t i = 0;
  std::vector<uint16_t>* cur = &head;
  while (i < text.size()) {
    // The double colon has to be tested before the single one. Otherwise the next branch would eat
    // its colons one at a time, `cur` would never move to `tail`, and "ff02::1" would put the 1 in
    // the second group instead of the last.
    if (text.compare(i, 2, "::") == 0) {
      dbl = true;
      cur = &tail;
      i += 2;
      continue;
    }
    if (text[i] == ':') {
      i++;
      continue;
    }
    size_t j = i;
    while (j < text.size() && text[j] != ':') j++;
    if (text.find('.', i) != std::string::npos && text.find('.', i) < j) {
      unsigned a, c, d, e;
      sscanf(text.substr(i, j - i).c_str(), "%u.%u.%u.%u", &a, &c, &d, &e);
      cur->push_back(static_cast<uint16_t>(a << 8 | c));
      cur->push_back(static_cast<uint16_t>(d << 8 | e));
    } else {
      cur->push_back(static_cast<uint16_t>(std::stoul(text.substr(i, j - i), nullptr, 16)));
    }
    i = j;
  }
  (void)dbl;
  for (size_t k = 0; k < head.size(); k++) {
    b[2 * k] = head[k] >> 8;
    b[2 * k + 1] = head[k] & 0xff;
  }
  for (size_t k = 0; k < tail.size(); k++) {
    // Right alignment in units of groups: a tail of three, as in "ff02::1:ff00:1", takes positions
    // 5, 6 and 7, that is bytes 10 to 15. An empty tail writes nothing, so "::" alone gives
    // sixteen zero bytes.
    size_t pos = 8 - tail.size() + k;
    b[2 * pos] = tail[k] >> 8;
    b[2 * pos + 1] = tail[k] & 0xff;
  }
  return AddrFrom16(b);
}

// The low 24 bits of this address are 00:00:01, so its solicited-node group is ff02::1:ff00:1.
// Many cases below depend on that, including those where a second address ending in ::1 shares the
// group.
const Address kStack = A("fd07:b51a:cc66:f0::1");
const Address kGuest = A("fd07:b51a:cc66:f0::2");
const Address kHost = A("fd07:b51a:cc66:f0::fe");
// The length is passed explicitly because the literal holds zero bytes; built from the bare
// pointer, the string would end after its first byte.
const LinkAddress kGuestMAC(std::string("\x02\x00\x00\x00\x01\x02", 6));

// Sums the IPv6 pseudo-header (both addresses, a 32-bit length, three zero bytes and protocol 58)
// and carries that into the sum over the message. The pseudo-header is 40 bytes, an even count, so
// the message's 16-bit words keep their alignment. With the checksum field zero, the complement of
// the result is the value to store; over a finished message the result is 0xffff, which the tests
// use as their validity check.
uint16_t Icmp6Sum(const Address& src, const Address& dst, std::span<const uint8_t> msg) {
  std::vector<uint8_t> ph;
  ph.insert(ph.end(), src.AsSlice().begin(), src.AsSlice().end());
  ph.insert(ph.end(), dst.AsSlice().begin(), dst.AsSlice().end());
  const uint32_t len = static_cast<uint32_t>(msg.size());
  for (int s : {24, 16, 8, 0}) ph.push_back(static_cast<uint8_t>(len >> s));
  ph.insert(ph.end(), {0, 0, 0, 58});
  uint16_t x = checksum::Checksum(ph, 0);
  return checksum::Checksum(msg, x);
}

// An ICMPv6 message with its checksum.
std::vector<uint8_t> Icmp(const Address& src, const Address& dst, uint8_t type, uint8_t code,
                          std::vector<uint8_t> body) {
  // The checksum bytes must be zero while the sum is taken. They are filled in afterwards with its
  // complement, high byte first.
  std::vector<uint8_t> m = {type, code, 0, 0};
  m.insert(m.end(), body.begin(), body.end());
  const uint16_t c = static_cast<uint16_t>(~Icmp6Sum(src, dst, m));
  m[2] = c >> 8;
  m[3] = c & 0xff;
  return m;
}

// Builds a fixed header with a zero flow label and takes the payload length from the payload, so a
// case that needs a wrong length or version edits the returned bytes. `next` names whatever the
// payload starts with, be it an extension header or an upper-layer message.
std::vector<uint8_t> Ip6(const Address& src, const Address& dst, uint8_t next, uint8_t hop,
                         const std::vector<uint8_t>& payload, uint8_t tclass = 0) {
  std::vector<uint8_t> b(40);
  b[0] = static_cast<uint8_t>(0x60 | (tclass >> 4));
  // The traffic class straddles two bytes: its high four bits share byte 0 with the version and
  // its low four bits open byte 1. A class of 0xb8 gives 0x6b and 0x80.
  b[1] = static_cast<uint8_t>(tclass << 4);
  // The field has 16 bits, so a payload of 65536 bytes is written here as length 0. The oversized
  // header-included packet in the send test is built that way and has to be refused for its real
  // size.
  b[4] = static_cast<uint8_t>(payload.size() >> 8);
  b[5] = static_cast<uint8_t>(payload.size());
  b[6] = next;
  b[7] = hop;
  std::copy_n(src.AsSlice().begin(), 16, b.begin() + 8);
  std::copy_n(dst.AsSlice().begin(), 16, b.begin() + 24);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The length field covers the 8-byte header plus the payload, and the rest is filler of 0xab. The
// checksum is left at zero, yet the receive tests expect these datagrams to be delivered, so they
// say nothing about UDP checksum handling.
std::vector<uint8_t> Udp(uint16_t sport, uint16_t dport, size_t payload) {
  std::vector<uint8_t> u(8 + payload, 0xab);
  u[0] = sport >> 8, u[1] = sport & 0xff, u[2] = dport >> 8, u[3] = dport & 0xff;
  u[4] = static_cast<uint8_t>((8 + payload) >> 8), u[5] = static_cast<uint8_t>(8 + payload);
  u[6] = u[7] = 0;
  return u;
}

// One stack with one NIC on a recording link, and the stack's address already added before a test
// body starts. Frames sent during this setup may be in the records, which is why tests that count
// frames call TakeRecords first.
struct Fixture {
  explicit Fixture(Options o = {}, std::shared_ptr<Clock> clock = nullptr) {
    stack::Options so;
    so.Clock = clock;
    so.NetworkProtocols = {NewProtocolWithOptions(o)};
    so.TransportProtocols = {stack::testutil::MinimalTransportFactory(17, &udp),
                             stack::testutil::MinimalTransportFactory(58)};
    s = stack::Stack::New(std::move(so));
    link = std::make_shared<RecordingLink>(RecordingLink::Options{
        .maxHeaderLength = 14,
        .linkAddress = tcpip::LinkAddress(std::string("\x02\x00\x00\x00\x01\x01", 6))});
    EXPECT_FALSE(s->CreateNIC(1, link));
    // Promiscuous mode and spoofing let the endpoint act for addresses it does not own. The cases
    // that send to 2001:db8::5, or solicit an address outside the stack, expect a delivery or an
    // answer because of these two settings.
    EXPECT_FALSE(s->SetPromiscuousMode(1, true));
    EXPECT_FALSE(s->SetSpoofing(1, true));
    EXPECT_FALSE(s->AddProtocolAddress(1, {ProtocolNumber, {kStack, 64}}));
    // A prefix of length 0 matches every destination, so replies to whichever source a test
    // invents find a route out of NIC 1.
    s->SetRouteTable({{AddressWithPrefix{A("::"), 0}.Subnet(), {}, 1}});
    // Joins the transport header and the remaining data back into one byte string, so a test can
    // compare a delivery with the exact message it built. Returning true tells the stack that the
    // message was taken.
    s->SetTransportProtocolHandler(58, [this](const stack::TransportEndpointID&, PacketBuffer* p) {
      std::lock_guard l(mu);
      std::vector<uint8_t> b;
      for (auto sl : p->TransportHeader().Slice()) b.push_back(sl);
      auto d = p->Data().ToBuffer().Flatten();
      b.insert(b.end(), d.begin(), d.end());
      icmp_delivered.push_back(std::move(b));
      return true;
    });
    // Keeps just the size of the data after the 8-byte UDP header. The result comes from
    // `udp_take`; a test sets that to false to act as if nobody listens on the port.
    s->SetTransportProtocolHandler(17, [this](const stack::TransportEndpointID&, PacketBuffer* p) {
      std::lock_guard l(mu);
      udp_delivered.push_back(p->Data().Size());
      return udp_take;
    });
    // The cast to the concrete endpoint type gives the tests its internal calls, such as
    // hasTentativeAddr and the configuration getters.
    ep = std::dynamic_pointer_cast<endpoint>(s->GetNIC(1)->GetNetworkEndpoint(ProtocolNumber));
  }
  // The bytes start at the IPv6 header, with no link header in front, and go straight to the
  // dispatcher the NIC attached to the link. Tests look at the outcome as soon as this returns.
  // The handlers lock `mu` on the way, so a caller must not hold it here. The DecRef drops the
  // reference obtained when the packet was created.
  void Inject(const std::vector<uint8_t>& bytes) {
    PacketBuffer* p = stack::NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(bytes)});
    link->dispatcher->DeliverNetworkPacket(ProtocolNumber, p);
    p->DecRef();
  }

  std::shared_ptr<stack::testutil::MinimalTransport> udp;
  std::unique_ptr<stack::Stack> s;
  std::shared_ptr<RecordingLink> link;
  std::shared_ptr<endpoint> ep;
  std::mutex mu;
  std::vector<std::vector<uint8_t>> icmp_delivered;
  std::vector<int> udp_delivered;
  bool udp_take = true;
};

// The endpoint's MTU is the link's less the 40-byte fixed header: 1500 gives 1460. Below the IPv6
// minimum of 1280 it is 0, and it is capped at 65535, which a link MTU of 65575 reaches exactly
// and 70000 would exceed.
TEST(IPv6MTU, FollowsTheLink) {
  struct Case {
    uint32_t link, want;
  } cases[] = {{1279, 0}, {1280, 1240}, {1500, 1460}, {65575, 65535}, {70000, 65535}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    Fixture f;
    // Changed after the NIC exists, so the expected values also show that the endpoint asks the
    // link each time and does not keep the MTU it saw at creation.
    f.link->mtu = c.link;
    EXPECT_EQ(f.ep->MTU(), c.want);
  }
}

// Each endpoint counts into its own record and the protocol's stack-wide one at once: every IP and
// ICMPv6 multi-counter pairs the endpoint's counter with the stack-wide counter of the same name,
// and the endpoints of two NICs share the stack-wide counters but not their own.
TEST(IPv6Endpoint, CountersArePairedWithTheStackWideOnes) {
  Fixture f;
  ASSERT_FALSE(f.s->CreateNIC(2, std::make_shared<RecordingLink>()));
  auto ep2 =
      std::dynamic_pointer_cast<endpoint>(f.s->GetNIC(2)->GetNetworkEndpoint(ProtocolNumber));
  ASSERT_TRUE(ep2);
  // One protocol object serves both NICs, so its record is the stack-wide side of each pair
  // checked in the loop.
  auto* proto = dynamic_cast<protocol*>(f.s->NetworkProtocolInstance(ProtocolNumber).get());
  ASSERT_NE(proto, nullptr);
  tcpip::Stats& wide = proto->stackStats();
  for (endpoint* e : {f.ep.get(), ep2.get()}) {
    SCOPED_TRACE(e == f.ep.get() ? "NIC 1" : "NIC 2");
    sharedStats& st = e->stats();
    EXPECT_EQ(e->Stats(), &st.localStats);
    IPStats& local = st.localStats.IP;
    const struct {
      const char* name;
      const MultiCounterStat& m;
      StatCounter* local;
      StatCounter* wide;
    } cases[] = {
        {"PacketsReceived", st.ip.PacketsReceived, local.PacketsReceived, wide.IP.PacketsReceived},
        {"PacketsSent", st.ip.PacketsSent, local.PacketsSent, wide.IP.PacketsSent},
        {"PacketsDelivered", st.ip.PacketsDelivered, local.PacketsDelivered,
         wide.IP.PacketsDelivered},
        {"MalformedPacketsReceived", st.ip.MalformedPacketsReceived, local.MalformedPacketsReceived,
         wide.IP.MalformedPacketsReceived},
        {"Forwarding.Errors", st.ip.Forwarding.Errors, local.Forwarding.Errors,
         wide.IP.Forwarding.Errors},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_NE(c.local, nullptr);
      ASSERT_NE(c.wide, nullptr);
      // Without this check a multi-counter holding the same counter twice could satisfy the pair
      // comparison below while counting each packet double.
      EXPECT_NE(c.local, c.wide);
      EXPECT_EQ(c.m.CountersForTesting(), std::make_pair(c.local, c.wide));
    }
    // ICMPv6: every counter of the sent and received records, in order.
    std::vector<StatCounter*> lc, wc;
    // The visitor is handed either a plain counter or a counter map, with null for the other.
    // Skipping null leaves plain counters in visiting order, and `st.icmp` must follow the same
    // order because the loop below pairs them by index.
    ForEachCounter(st.localStats.ICMP,
                   [&](const std::string&, StatCounter** c, IntegralStatCounterMap**) {
                     if (c) lc.push_back(*c);
                   });
    ForEachCounter(wide.ICMP.V6,
                   [&](const std::string&, StatCounter** c, IntegralStatCounterMap**) {
                     if (c) wc.push_back(*c);
                   });
    // The total is 35. Adding a counter to the ICMPv6 records changes it, and the endpoint's list
    // of multi-counters then has to grow in the same place.
    ASSERT_EQ(lc.size(), 15u + 2u + 15u + 3u);
    ASSERT_EQ(st.icmp.size(), lc.size());
    for (size_t i = 0; i < lc.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(st.icmp.at(i).CountersForTesting(), std::make_pair(lc[i], wc[i]));
    }
  }
  EXPECT_NE(f.ep->stats().localStats.IP.PacketsReceived,
            ep2->stats().localStats.IP.PacketsReceived);
  EXPECT_EQ(f.ep->stats().ip.PacketsReceived.CountersForTesting().second,
            ep2->stats().ip.PacketsReceived.CountersForTesting().second);
}

// The label comes from the most specific matching prefix. 2001:0:1::1 falls in 2001::/32 and gets
// 5, while 2001:db8::1 shares only the first group with it and gets the default 1. Both fd07:: and
// fc00:: lie in fc00::/7 and get 13.
TEST(IPv6Policy, Labels) {
  struct Case {
    const char* addr;
    uint8_t label;
  } cases[] = {{"::1", 0},         {"::ffff:192.0.2.1", 4}, {"2001:0:1::1", 5},
               {"2001:db8::1", 1}, {"2002:c000:201::1", 2}, {"fd07:b51a:cc66:f0::1", 13},
               {"fe80::1", 1},     {"fc00::", 13},          {"::", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(getLabel(A(c.addr)), c.label);
  }
}

// An address that is not 16 bytes long is a programming error and ends the process. The death test
// runs the call in a child process and matches the message, which must contain the address in
// readable form.
TEST(IPv6PolicyDeathTest, LabelOfShortAddress) {
  EXPECT_DEATH(getLabel(AddrFrom4({192, 0, 2, 1})), "should have a label for address = 192.0.2.1");
}

// Each case is decided by one rule with the earlier ones tied. For "longest prefix", fd07:2::9
// shares 30 bits with fd07:1::1 but more than 64 with fd07:2::1. For "earlier on a tie", fd08::9
// shares 12 bits with both candidates, so the one added first wins. An exact match with the remote
// beats even the deprecated flag.
TEST(IPv6SourceSelection, Rules) {
  struct Cand {
    const char* addr;
    bool deprecated = false;
    bool tentative = false;
  };
  struct Case {
    const char* name;
    std::vector<Cand> cands;
    const char* remote;
    const char* want;
  } cases[] = {
      {"scope: link-local for a link-local remote",
       {{"fd07:b51a:cc66:f0::1"}, {"fe80::1"}},
       "fe80::2",
       "fe80::1"},
      {"scope: global for a global remote", {{"fe80::1"}, {"fd07::1"}}, "2001:db8::1", "fd07::1"},
      {"avoid deprecated", {{"fd07::1", true}, {"fd07::2"}}, "fd07::9", "fd07::2"},
      {"matching label",
       {{"fd07::1"}, {"2002:c000:201::1"}},
       "2002:c000:201::9",
       "2002:c000:201::1"},
      {"longest prefix", {{"fd07:1::1"}, {"fd07:2::1"}}, "fd07:2::9", "fd07:2::1"},
      {"earlier on a tie", {{"fd07::1"}, {"fd07::2"}}, "fd08::9", "fd07::1"},
      {"same address wins", {{"fe80::1"}, {"2001:db8::1", true}}, "2001:db8::1", "2001:db8::1"},
      {"tentative never chosen", {{"fd07::1", false, true}, {"fe80::1"}}, "fd07::9", "fe80::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The fixture's own address would otherwise compete with the listed candidates and could win
    // some of the cases.
    ASSERT_FALSE(f.s->RemoveAddress(1, kStack));
    for (const auto& cand : c.cands) {
      auto e_or = f.ep->AddAndAcquirePermanentAddress({A(cand.addr), 64}, {});
      ASSERT_TRUE(e_or) << e_or.error().String();
      auto e = *std::move(e_or);
      if (cand.deprecated) {
        ASSERT_FALSE(f.ep->SetDeprecated(A(cand.addr), true));
      }
      // The address is forced back to tentative after being added, because with the fixture's
      // default options it is assigned at once. Fixing the kind by hand keeps the case independent
      // of duplicate detection.
      if (cand.tentative) e->SetKind(stack::AddressKind::PermanentTentative);
      e->DecRef();
    }
    auto got = f.ep->AcquireOutgoingPrimaryAddress(A(c.remote), false);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->GetAddressWithPrefix().address.String(), A(c.want).String());
    got->DecRef();
  }
}

// Groups have two origins that must stay apart. Membership of all-nodes belongs to the enabled
// state and goes away on Disable, while ff05::2 was joined by a caller and survives it. Repeated
// Enable and Disable calls must be harmless, and joining an address that is not multicast fails
// with ErrBadAddress.
TEST(IPv6Endpoint, EnableDisableGroups) {
  Fixture f;
  EXPECT_TRUE(f.ep->IsInGroup(header::IPv6AllNodesMulticastAddress()));
  EXPECT_TRUE(f.ep->IsInGroup(A("ff02::1:ff00:1")));
  EXPECT_FALSE(f.ep->Enable());  // second enable changes nothing
  ASSERT_FALSE(f.ep->JoinGroup(A("ff05::2")));
  EXPECT_EQ(f.ep->JoinGroup(A("fd00::1")), ErrBadAddress);
  f.ep->Disable();
  f.ep->Disable();
  EXPECT_FALSE(f.ep->IsInGroup(header::IPv6AllNodesMulticastAddress()));
  EXPECT_TRUE(f.ep->IsInGroup(A("ff05::2")));
  EXPECT_FALSE(f.ep->Enable());
  EXPECT_TRUE(f.ep->IsInGroup(header::IPv6AllNodesMulticastAddress()));
  EXPECT_TRUE(f.ep->IsInGroup(A("ff05::2")));
  // Two addresses share ff02::1:ff00:1; the group stays until both are gone.
  auto e_or = f.ep->AddAndAcquirePermanentAddress({A("fd07:1::1"), 64}, {});
  ASSERT_TRUE(e_or) << e_or.error().String();
  auto e = *std::move(e_or);
  e->DecRef();
  // The stack's address and fd07:1::1 end in the same 24 bits and so map to one solicited-node
  // group. Membership has to be counted: dropping it with the first address would leave the other
  // one deaf to solicitations.
  ASSERT_FALSE(f.ep->RemovePermanentAddress(kStack));
  EXPECT_TRUE(f.ep->IsInGroup(A("ff02::1:ff00:1")));
  ASSERT_FALSE(f.ep->RemovePermanentAddress(A("fd07:1::1")));
  EXPECT_FALSE(f.ep->IsInGroup(A("ff02::1:ff00:1")));
  // A second removal, like leaving a group that was never joined, reports ErrBadLocalAddress and
  // does not pass as a silent success.
  EXPECT_EQ(f.ep->RemovePermanentAddress(A("fd07:1::1")), ErrBadLocalAddress);
  EXPECT_EQ(f.ep->LeaveGroup(A("ff05::3")), ErrBadLocalAddress);
}

TEST(IPv6Endpoint, AddressWhileDisabledIsTentative) {
  Fixture f;
  f.ep->Disable();
  auto e_or = f.ep->AddAndAcquirePermanentAddress({A("fd07:2::1"), 64}, {});
  ASSERT_TRUE(e_or) << e_or.error().String();
  auto e = *std::move(e_or);
  EXPECT_FALSE(e->IsAssigned(false));
  // A zero-length address means there is no main address: with the endpoint disabled, neither the
  // fixture's address nor the new one is in the assigned state.
  EXPECT_EQ(f.ep->MainAddress().address.Len(), 0);
  ASSERT_FALSE(f.ep->Enable());
  // Enabling assigns the waiting address at once, since duplicate detection is not configured in
  // this fixture. The same entry changes state, so the reference taken before Enable sees it.
  EXPECT_TRUE(e->IsAssigned(false));
  e->DecRef();
  // A multicast address is kept tentative, joins nothing.
  auto m_or = f.ep->AddAndAcquirePermanentAddress({A("ff05::7"), 128}, {});
  ASSERT_TRUE(m_or) << m_or.error().String();
  auto m = *std::move(m_or);
  EXPECT_EQ(m->GetKind(), stack::AddressKind::PermanentTentative);
  EXPECT_FALSE(f.ep->IsInGroup(A("ff05::7")));
  m->DecRef();
}

// Out-of-range settings are replaced, not rejected. A 100 ms solicitation interval becomes 4 s and
// a valid lifetime of 1 h becomes 2 h. The preferred lifetime of 3 h would exceed that, and comes
// back as 4205 s, below the 7200 s of the valid one.
TEST(IPv6Endpoint, ConfigurationsAreNormalised) {
  using namespace std::chrono_literals;
  Fixture f;
  NDPConfigurations c;
  c.RtrSolicitationInterval = 100ms;
  c.MaxTempAddrValidLifetime = 1h;
  c.MaxTempAddrPreferredLifetime = 3h;
  f.ep->SetNDPConfigurations(c);
  auto got = f.ep->NDPConfigurationsForTesting();
  EXPECT_EQ(got.RtrSolicitationInterval, 4s);
  EXPECT_EQ(got.MaxTempAddrValidLifetime, 2h);
  EXPECT_EQ(got.MaxTempAddrPreferredLifetime, 4205s);
  // Through the interface the NIC knows the endpoint by.
  stack::DuplicateAddressDetector* d = &*f.ep;
  // Half a millisecond is too short for the retransmit timer and becomes 1 s, while the transmit
  // count is kept. The 3 s given next is in range and stays as it is.
  d->SetDADConfigurations({1, 500us});
  EXPECT_EQ(f.ep->DADConfigurationsForTesting().DupAddrDetectTransmits, 1);
  EXPECT_EQ(f.ep->DADConfigurationsForTesting().RetransmitTimer, 1s);
  d->SetDADConfigurations({0, 3s});
  EXPECT_EQ(f.ep->DADConfigurationsForTesting().RetransmitTimer, 3s);
  // The call just before set zero transmits, which turns duplicate detection off, so a check
  // reports kDisabled and does not start.
  EXPECT_EQ(d->CheckDuplicateAddress(kStack, [](const stack::DADResult&) {}),
            stack::DADCheckAddressDisposition::kDisabled);
}

TEST(IPv6Hash, RouteIsFNV1a) {
  // FNV-1a over 16 + 16 + 4 bytes, worked out independently.
  uint32_t h = 2166136261u;
  auto add = [&](uint8_t b) { h = (h ^ b) * 16777619u; };
  for (auto b : kStack.AsSlice()) add(b);
  for (auto b : kGuest.AsSlice()) add(b);
  // The 32-bit salt goes in lowest byte first: 0x12345678 is hashed as 78 56 34 12. Another byte
  // order would give a different hash for the same route.
  for (uint8_t b : {0x78, 0x56, 0x34, 0x12}) add(b);
  EXPECT_EQ(hashRoute(kStack, kGuest, 0x12345678), h);
  EXPECT_EQ(hashRoute(kStack, kGuest, 1), hashRoute(kStack, kGuest, 1));
  // The hash depends on the order of the two addresses, so each direction of a flow gets its own
  // value.
  EXPECT_NE(hashRoute(kStack, kGuest, 1), hashRoute(kGuest, kStack, 1));
}

// The ICMPv6 errors the link saw: (type, code, pointer, quoted bytes).
struct SentIcmp {
  uint8_t type, code;
  // The four bytes after the ICMPv6 checksum, read as one big-endian number. For a parameter
  // problem they are the pointer into the quoted packet.
  uint32_t rest;
  Address src, dst;
  size_t quoted;
  uint8_t hop;
};
// Drains the link's records, so each call reports what was sent since the previous one. A message
// counts if protocol 58 directly follows the fixed header and at least 48 bytes are there, 40 for
// that header and 8 for ICMPv6. Other ICMPv6 messages are counted as well, so an expected size of
// 1 or 0 also excludes stray neighbour discovery.
std::vector<SentIcmp> IcmpSent(RecordingLink& l) {
  std::vector<SentIcmp> out;
  for (auto& f : l.TakeRecords()) {
    auto& b = f.bytes;
    if (b.size() < 48 || b[6] != 58) continue;
    header::IPv6 ip(b);
    out.push_back({b[40], b[41],
                   static_cast<uint32_t>(b[44] << 24 | b[45] << 16 | b[46] << 8 | b[47]),
                   ip.SourceAddress(), ip.DestinationAddress(), b.size() - 48, ip.HopLimit()});
    // Every message leaves with a valid checksum.
    std::span<const uint8_t> msg(b.data() + 40, b.size() - 40);
    EXPECT_EQ(Icmp6Sum(ip.SourceAddress(), ip.DestinationAddress(), msg), 0xffff);
  }
  return out;
}

// The top two bits of an unknown option's type choose its fate. 0x02 (00) is skipped and the
// datagram delivered, 0x40 (01) drops it silently, 0x80 (10) drops it with an error, and 0xC2 (11)
// does the same unless the destination is multicast. The remaining cases cover header order,
// routing headers and fragments.
TEST(IPv6ExtensionHeaders, ParameterProblems) {
  const auto udp = Udp(1000, 2000, 8);
  struct Case {
    const char* name;
    Address dst;
    uint8_t first;
    std::vector<uint8_t> payload;
    int code;  // -1: no error sent
    // Counted from the start of the offending packet. The first extension header begins at 40, so
    // its next-header byte is 40 and its first option is 42; a two-byte PadN before the bad option
    // moves that to 44. An unknown protocol named by the fixed header gives 6, and a bad payload
    // length gives 4.
    uint32_t pointer;
    bool delivered;
  } cases[] = {
      {"hop-by-hop after destination options", kStack, 60,
       Cat({{0, 0, 1, 4, 0, 0, 0, 0}, {17, 0, 1, 4, 0, 0, 0, 0}, udp}), 1, 40, false},
      {"unknown option, action 2", kStack, 0, Cat({{17, 0, 0x80, 0, 1, 2, 0, 0}, udp}), 2, 42,
       false},
      {"unknown option, action 2, second position", kStack, 0,
       Cat({{17, 0, 1, 0, 0x81, 0, 1, 0}, udp}), 2, 44, false},
      {"unknown option, action 3, to multicast", A("ff02::1"), 0,
       Cat({{17, 0, 0xC2, 0, 1, 2, 0, 0}, udp}), -1, 0, false},
      {"unknown option, action 3, unicast", kStack, 0, Cat({{17, 0, 0xC2, 0, 1, 2, 0, 0}, udp}), 2,
       42, false},
      {"unknown option, action 1", kStack, 0, Cat({{17, 0, 0x40, 0, 1, 2, 0, 0}, udp}), -1, 0,
       false},
      {"unknown option, action 0", kStack, 0, Cat({{17, 0, 0x02, 0, 1, 2, 0, 0}, udp}), -1, 0,
       true},
      {"two router alerts", kStack, 0,
       Cat({{17, 1, 5, 2, 0, 0, 5, 2, 0, 0, 1, 2, 0, 0, 0, 0}, udp}), -1, 0, false},
      {"routing, segments left 0", kStack, 43, Cat({{17, 0, 4, 0, 0, 0, 0, 0}, udp}), -1, 0, true},
      {"routing, segments left 1", kStack, 43, Cat({{17, 0, 4, 1, 0, 0, 0, 0}, udp}), 0, 42, false},
      {"destination option, action 2", kStack, 60, Cat({{17, 0, 0x85, 0, 1, 2, 0, 0}, udp}), 2, 42,
       false},
      {"unknown upper layer", kStack, 253, udp, 1, 6, false},
      {"unknown upper layer after destination options", kStack, 60,
       Cat({{253, 0, 1, 4, 0, 0, 0, 0}, udp}), 1, 40, false},
      {"fragment, more set, 1001 bytes", kStack, 44,
       Cat({{17, 0, 0, 1, 0, 0, 0, 7}, std::vector<uint8_t>(1001, 1)}), 0, 4, false},
      {"fragment at 65528 with 16 bytes", kStack, 44,
       Cat({{17, 0, 0xff, 0xf8, 0, 0, 0, 7}, std::vector<uint8_t>(16, 1)}), 0, 42, false},
      {"first fragment followed by no next header", kStack, 44,
       Cat({{59, 0, 0, 1, 0, 0, 0, 7}, std::vector<uint8_t>(16, 1)}), -1, 0, false},
      {"atomic fragment", kStack, 44, Cat({{17, 0, 0, 0, 0, 0, 0, 7}, udp}), -1, 0, true},
      {"truncated hop-by-hop header", kStack, 0, {17, 1, 1, 2}, -1, 0, false},
      {"atomic fragment, then hop-by-hop", kStack, 44,
       Cat({{0, 0, 0, 0, 0, 0, 0, 7}, {17, 0, 1, 4, 0, 0, 0, 0}, udp}), 1, 40, false},
      // RFC 7112: a first fragment must hold the header chain through the upper-layer header.
      {"first fragment holding half a UDP header", kStack, 44,
       Cat({{17, 0, 0, 1, 0, 0, 0, 7}, {1, 2, 3, 4}}), 3, 0, false},
      {"first fragment holding 16 of TCP's 20 header bytes", kStack, 44,
       Cat({{6, 0, 0, 1, 0, 0, 0, 7}, std::vector<uint8_t>(16, 1)}), 3, 0, false},
      {"first fragment whose destination options are cut", kStack, 44,
       Cat({{60, 0, 0, 1, 0, 0, 0, 7}, {17, 1, 1, 4, 0, 0, 0, 0}}), 3, 0, false},
      {"first fragment ending after its destination options", kStack, 44,
       Cat({{60, 0, 0, 1, 0, 0, 0, 7}, {17, 0, 1, 4, 0, 0, 0, 0}}), 3, 0, false},
      {"first fragment holding a whole UDP header", kStack, 44,
       Cat({{17, 0, 0, 1, 0, 0, 0, 7}, udp}), -1, 0, false},
  };
  // Two fragment cases turn on arithmetic. With more fragments to come, 1001 bytes is not a
  // multiple of 8, so the next offset could not be expressed. A fragment at 65528 with 16 bytes
  // would end at 65544, beyond the largest payload of 65535. An atomic fragment, with offset 0 and
  // none to follow, is delivered straight away.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.link->TakeRecords();
    f.Inject(Ip6(kGuest, c.dst, c.first, 64, c.payload));
    auto sent = IcmpSent(*f.link);
    if (c.code < 0) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].type, header::ICMPv6ParamProblem);
      EXPECT_EQ(sent[0].code, c.code);
      EXPECT_EQ(sent[0].rest, c.pointer);
      EXPECT_EQ(sent[0].dst, kGuest);
      // The packet is quoted whole, extension headers included, because these cases are all short
      // enough to fit in an error of minimum MTU.
      EXPECT_EQ(sent[0].quoted, 40 + c.payload.size());
    }
    std::lock_guard l(f.mu);
    EXPECT_EQ(f.udp_delivered.size(), c.delivered ? 1u : 0u);
  }
}

// An options header (hop-by-hop when `first` is 0, destination options when 60) followed by UDP,
// holding `options` and padded with PadN to a multiple of 8 bytes.
std::vector<uint8_t> OptionsHeader(const std::vector<uint8_t>& options, uint8_t next = 17) {
  std::vector<uint8_t> h = {next, 0};
  h.insert(h.end(), options.begin(), options.end());
  // The header must end on an 8-byte boundary. Eight two-byte options plus the two leading bytes
  // make 18, so 6 bytes of padding bring it to 24. A single missing byte needs Pad1, since PadN
  // takes at least two bytes for its type and length.
  const size_t pad = (8 - h.size() % 8) % 8;
  if (pad == 1) h.push_back(0);
  if (pad >= 2) {
    h.push_back(1);
    h.push_back(static_cast<uint8_t>(pad - 2));
    h.insert(h.end(), pad - 2, 0);
  }
  // The length field counts 8-byte units beyond the first, so 24 bytes is written as 2 and the
  // smallest header as 0.
  h[1] = static_cast<uint8_t>(h.size() / 8 - 1);
  return h;
}

// `n` skippable options (type 0x02, no data), each 2 bytes.
std::vector<uint8_t> SkippableOptions(int n) {
  std::vector<uint8_t> o;
  for (int i = 0; i < n; i++) o.insert(o.end(), {0x02, 0});
  return o;
}

// A chain of `n` destination options headers, each 8 bytes, ending in UDP.
std::vector<uint8_t> DestinationOptionsChain(int n, const std::vector<uint8_t>& udp) {
  std::vector<uint8_t> c;
  for (int i = 0; i < n; i++) {
    // Each header names the one after it, so the first n - 1 carry 60 and the last carries 17 for
    // the UDP that follows. The option inside is a PadN with four data bytes, which fills the 8
    // bytes.
    c.insert(c.end(), {static_cast<uint8_t>(i + 1 < n ? 60 : 17), 0, 1, 4, 0, 0, 0, 0});
  }
  c.insert(c.end(), udp.begin(), udp.end());
  return c;
}

// Each limit is tested on both sides: 8 options pass and 9 do not, 7 bytes of padding in a row
// pass and 8 do not, 12 extension headers pass and 13 do not. The header with 8 options also
// carries a PadN, so padding is not counted as an option. Beyond a limit the packet vanishes
// without an ICMPv6 error, so the test checks for silence as well as for delivery.
TEST(IPv6ExtensionHeaders, BoundsOnOptionsAndChainsDropWithoutAnswer) {
  const auto udp = Udp(1000, 2000, 8);
  std::vector<uint8_t> pad1s(2048, 0);
  pad1s[0] = 17;
  // The length byte gives (255 + 1) * 8 = 2048 bytes, the largest options header there can be.
  // Everything after the first two bytes is zero, and each zero byte is a Pad1 option of its own.
  pad1s[1] = 255;  // 2048 bytes: one header of Pad1 options only
  struct Case {
    const char* name;
    uint8_t first;
    std::vector<uint8_t> payload;
    bool delivered;
  } cases[] = {
      {"hop-by-hop, 8 options", 0, Cat({OptionsHeader(SkippableOptions(8)), udp}), true},
      {"hop-by-hop, 9 options", 0, Cat({OptionsHeader(SkippableOptions(9)), udp}), false},
      {"destination options, 8 options", 60, Cat({OptionsHeader(SkippableOptions(8)), udp}), true},
      {"destination options, 9 options", 60, Cat({OptionsHeader(SkippableOptions(9)), udp}), false},
      {"7 Pad1 in a row", 0, Cat({{17, 1, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 1, 1, 0}, udp}),
       true},
      {"8 Pad1 in a row", 0, Cat({{17, 1, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 1, 0}, udp}),
       false},
      {"PadN of 8 bytes", 0, Cat({{17, 1, 1, 6, 0, 0, 0, 0, 0, 0, 0x02, 0, 1, 2, 0, 0}, udp}),
       false},
      {"2048 bytes of Pad1", 0, Cat({pad1s, udp}), false},
      {"12 extension headers", 60, DestinationOptionsChain(12, udp), true},
      {"13 extension headers", 60, DestinationOptionsChain(13, udp), false},
      {"120 extension headers", 60, DestinationOptionsChain(120, udp), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.link->TakeRecords();
    f.Inject(Ip6(kGuest, kStack, c.first, 64, c.payload));
    EXPECT_TRUE(IcmpSent(*f.link).empty());
    std::lock_guard l(f.mu);
    EXPECT_EQ(f.udp_delivered.size(), c.delivered ? 1u : 0u);
  }
}

// Address checks, group membership and length checks, each seen through whether the UDP handler
// was called. ff05::9 was not joined and is dropped, yet ff02::1:ff00:9 was not joined either and
// still gets through, because spoofing accepts solicited-node groups.
TEST(IPv6Receive, Drops) {
  const auto udp = Udp(1000, 2000, 8);
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    bool delivered;
  } cases[] = {
      {"plain", Ip6(kGuest, A("2001:db8::5"), 17, 64, udp), true},
      {"to ff02::1", Ip6(kGuest, A("ff02::1"), 17, 64, udp), true},
      {"to a group not joined", Ip6(kGuest, A("ff05::9"), 17, 64, udp), false},
      {"to any solicited-node group (spoofing)", Ip6(kGuest, A("ff02::1:ff00:9"), 17, 64, udp),
       true},
      {"from a multicast source", Ip6(A("ff02::9"), kStack, 17, 64, udp), false},
      {"from v4-mapped", Ip6(A("::ffff:192.0.2.1"), kStack, 17, 64, udp), false},
      {"to v4-mapped", Ip6(kGuest, A("::ffff:192.0.2.1"), 17, 64, udp), false},
      {"to ::1", Ip6(kGuest, A("::1"), 17, 64, udp), false},
      {"from ::1", Ip6(A("::1"), kStack, 17, 64, udp), false},
      {"version 4",
       [&] {
         auto p = Ip6(kGuest, kStack, 17, 64, udp);
         p[0] = 0x40;
         return p;
       }(),
       false},
      {"payload length too big",
       [&] {
         auto p = Ip6(kGuest, kStack, 17, 64, udp);
         // The datagram is 16 bytes long and the field now claims 17. A length beyond the bytes
         // present means a truncated packet and is dropped, while the opposite case, too many
         // bytes, is trimmed at the end of this test.
         p[5] += 1;
         return p;
       }(),
       false},
      {"short", std::vector<uint8_t>(39, 0x60), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Inject(c.pkt);
    std::lock_guard l(f.mu);
    EXPECT_EQ(f.udp_delivered.size(), c.delivered ? 1u : 0u);
  }
  // Trailing bytes beyond the payload length are cut.
  Fixture f;
  auto p = Ip6(kGuest, kStack, 17, 64, udp);
  p.insert(p.end(), 6, 0);
  f.Inject(p);
  std::lock_guard l(f.mu);
  ASSERT_EQ(f.udp_delivered.size(), 1u);
  // The 6 extra bytes must not reach the transport: the payload length still says 16, and taking
  // off the 8-byte UDP header leaves 8.
  EXPECT_EQ(f.udp_delivered[0], 8);
}

TEST(IPv6Receive, DisabledDropsBeforeParsing) {
  Fixture f;
  f.ep->Disable();
  f.Inject(Ip6(kGuest, kStack, 17, 64, Udp(1, 2, 4)));
  std::lock_guard l(f.mu);
  EXPECT_TRUE(f.udp_delivered.empty());
}

TEST(IPv6Receive, PortUnreachable) {
  Fixture f;
  f.udp_take = false;  // nobody takes it: the transport answers "unreachable"
  const auto pkt = Ip6(kGuest, kStack, 17, 64, Udp(1000, 2000, 8));
  f.Inject(pkt);
  auto sent = IcmpSent(*f.link);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, header::ICMPv6DstUnreachable);
  EXPECT_EQ(sent[0].code, 4);
  // The error comes from the address the datagram was sent to, and it quotes the complete packet
  // of 56 bytes.
  EXPECT_EQ(sent[0].src, kStack);
  EXPECT_EQ(sent[0].quoted, pkt.size());
}

// KAddrHost6 is a process-wide variable, so a value left behind would leak into later tests.
// Declare this before the fixture: locals are destroyed in reverse order, so the stack is gone
// before the old address returns.
class KAddrHost6Scope {
 public:
  explicit KAddrHost6Scope(Address a) : old_(KAddrHost6) { KAddrHost6 = a; }
  ~KAddrHost6Scope() { KAddrHost6 = old_; }

 private:
  Address old_;
};

// The identifier and sequence number complete the 8-byte echo header begun by the type, code and
// checksum. The payload counts upwards, so a reply that shifted or cut it would not compare equal.
std::vector<uint8_t> EchoBody(uint16_t id, uint16_t seq, size_t n) {
  std::vector<uint8_t> b = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                            static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
  for (size_t i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(i));
  return b;
}

TEST(ICMPv6Echo, HostAddressAnsweredByTheStackOnly) {
  KAddrHost6Scope host(kHost);
  Fixture f;
  f.link->TakeRecords();
  const auto req = Icmp(kGuest, kHost, 128, 0, EchoBody(0x1234, 7, 56));
  // A traffic class of 0xb8 is used because a reply built with the default of 0 would be told
  // apart from one that copies the request's class.
  f.Inject(Ip6(kGuest, kHost, 58, 64, req, 0xb8));
  auto frames = f.link->TakeRecords();
  ASSERT_EQ(frames.size(), 1u);
  auto& b = frames[0].bytes;
  header::IPv6 ip(b);
  EXPECT_EQ(ip.SourceAddress(), kHost);
  EXPECT_EQ(ip.DestinationAddress(), kGuest);
  EXPECT_EQ(ip.HopLimit(), 64);
  EXPECT_EQ(ip.TrafficClass(), 0xb8);
  ASSERT_EQ(b.size(), 40 + req.size());
  EXPECT_EQ(b[40], 129);
  // The comparison starts after the type, code and checksum, which differ between request and
  // reply. Offset 4 of the message is offset 44 of the packet, behind the 40-byte fixed header.
  EXPECT_TRUE(std::equal(req.begin() + 4, req.end(), b.begin() + 44));  // id, seq, payload
  EXPECT_EQ(Icmp6Sum(kHost, kGuest, std::span(b).subspan(40)), 0xffff);
  std::lock_guard l(f.mu);
  // The stack has already answered, so the request must not also reach the transport handler,
  // where a second reply could be made.
  EXPECT_TRUE(f.icmp_delivered.empty());
}

TEST(ICMPv6Echo, OtherRequestsGoToTheTransportLayer) {
  KAddrHost6Scope host(kHost);
  struct Case {
    const char* name;
    Address dst;
    bool bad_checksum;
    size_t delivered;
  } cases[] = {{"outside address", A("2001:db8::5"), false, 1},
               {"the stack's own address", kStack, false, 1},
               {"all nodes", A("ff02::1"), false, 1},
               {"bad checksum", A("2001:db8::5"), true, 0},
               {"bad checksum to the host address", kHost, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.link->TakeRecords();
    auto req = Icmp(kGuest, c.dst, 128, 0, EchoBody(1, 2, 8));
    // Flipping one bit of the low checksum byte spoils the sum and leaves the message otherwise
    // intact. The request must then reach nobody, even when it is meant for the host address that
    // the stack answers itself.
    if (c.bad_checksum) req[3] ^= 1;
    for (int i = 0; i < 3; i++) f.Inject(Ip6(kGuest, c.dst, 58, 64, req));
    EXPECT_TRUE(f.link->TakeRecords().empty());
    std::lock_guard l(f.mu);
    // Three requests went in, so either three or none are expected. Each is handed over
    // separately, and the link stays silent because answering is left to whoever handles protocol
    // 58.
    ASSERT_EQ(f.icmp_delivered.size(), 3 * c.delivered);
    if (c.delivered) {
      EXPECT_EQ(f.icmp_delivered[0], req);
    }
  }
  Fixture f;
  // An echo header needs 8 bytes, so a message one byte short has to be dropped before its fields
  // are read.
  f.Inject(Ip6(kGuest, kStack, 58, 64, {128, 0, 0, 0, 0, 0, 0}));  // 7 bytes
  std::lock_guard l(f.mu);
  EXPECT_TRUE(f.icmp_delivered.empty());
}

// Four bytes of flags or reserved space, then the target and the options. Solicitations and
// advertisements share this layout, so the duplicate detection tests use it for type 136 as well,
// with the flags left at zero.
std::vector<uint8_t> NSBody(const Address& target, std::vector<uint8_t> opts) {
  std::vector<uint8_t> b = {0, 0, 0, 0};
  b.insert(b.end(), target.AsSlice().begin(), target.AsSlice().end());
  b.insert(b.end(), opts.begin(), opts.end());
  return b;
}

// A source link-layer address option: type 1, a length of one 8-byte unit, then the same six bytes
// as `kGuestMAC`. An answer to a solicitation carrying it must be framed to that address.
const std::vector<uint8_t> kSLLA = {1, 1, 2, 0, 0, 0, 1, 2};

// Solicitations must arrive with hop limit 255 and code 0, and one from a specified source to a
// multicast group must carry its link address. A source of :: marks a duplicate address probe,
// which is answered only if the target is the stack's own address. Guest addresses must stay
// unclaimed even though spoofing would answer an ordinary resolution of an outside target.
TEST(NDP, NeighborSolicitations) {
  struct Case {
    const char* name;
    Address src, dst, target;
    std::vector<uint8_t> opts;
    uint8_t hop = 255;
    uint8_t code = 0;
    bool answered;
    Address na_dst = Address();
    // 0x60 is solicited plus override. A duplicate probe comes from ::, which cannot be replied
    // to, so its answer goes to all nodes with override alone, 0x20.
    uint8_t flags = 0;
  } cases[] = {
      {"resolution of the stack's address", kGuest, A("ff02::1:ff00:1"), kStack, kSLLA, 255, 0,
       true, kGuest, 0x60},
      {"unicast probe without option", kGuest, kStack, kStack, {}, 255, 0, true, kGuest, 0x60},
      {"spoofed outside target", kGuest, A("ff02::1:ff00:1"), A("fd07:b51a:cc66:f0:1::1"), kSLLA,
       255, 0, true, kGuest, 0x60},
      {"resolution of the host NAT address", kGuest, A("ff02::1:ff00:fe"), kHost, kSLLA, 255, 0,
       true, kGuest, 0x60},
      {"duplicate probe for a guest address",
       A("::"),
       A("ff02::1:ff00:2"),
       kGuest,
       {},
       255,
       0,
       false},
      {"multicast without option from a specified source",
       kGuest,
       A("ff02::1:ff00:1"),
       kStack,
       {},
       255,
       0,
       false},
      {"hop limit 254", kGuest, A("ff02::1:ff00:1"), kStack, kSLLA, 254, 0, false},
      {"code 1", kGuest, A("ff02::1:ff00:1"), kStack, kSLLA, 255, 1, false},
      {"duplicate probe for the stack's address",
       A("::"),
       A("ff02::1:ff00:1"),
       kStack,
       {},
       255,
       0,
       true,
       A("ff02::1"),
       0x20},
      {"duplicate probe for another address sharing the group",
       A("::"),
       A("ff02::1:ff00:1"),
       A("fd07:b51a:cc66:f0:1::1"),
       {},
       255,
       0,
       false},
      {"duplicate probe to a unicast address", A("::"), kStack, kStack, {}, 255, 0, false},
      {"duplicate probe with a source link address", A("::"), A("ff02::1:ff00:1"), kStack, kSLLA,
       255, 0, false},
      {"two source link addresses", kGuest, A("ff02::1:ff00:1"), kStack,
       Cat({kSLLA, {1, 1, 2, 0, 0, 0, 1, 3}}), 255, 0, false},
      {"multicast target", kGuest, A("ff02::1:ff00:1"), A("ff02::1"), kSLLA, 255, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.link->TakeRecords();
    f.Inject(
        Ip6(c.src, c.dst, 58, c.hop, Icmp(c.src, c.dst, 135, c.code, NSBody(c.target, c.opts))));
    auto frames = f.link->TakeRecords();
    if (!c.answered) {
      EXPECT_TRUE(frames.empty());
      continue;
    }
    ASSERT_EQ(frames.size(), 1u);
    auto& b = frames[0].bytes;
    header::IPv6 ip(b);
    EXPECT_EQ(ip.DestinationAddress(), c.na_dst);
    EXPECT_EQ(ip.SourceAddress(), c.target);
    EXPECT_EQ(ip.HopLimit(), 255);
    // The advertisement takes 32 bytes: 24 up to the end of the target and 8 for the link address
    // option, which therefore starts at offset 64 of the packet.
    ASSERT_EQ(b.size(), 40u + 32u);
    EXPECT_EQ(b[40], 136);
    EXPECT_EQ(b[44], c.flags);
    EXPECT_EQ(AddrFrom16Slice(std::span(b).subspan(48, 16)), c.target);
    // Target link-layer address option with the stack's MAC.
    EXPECT_EQ(b[64], 2);
    EXPECT_EQ(b[65], 1);
    EXPECT_EQ(LinkAddress(std::span<const uint8_t>(b.data() + 66, 6)), f.link->LinkAddress());
    EXPECT_EQ(Icmp6Sum(ip.SourceAddress(), ip.DestinationAddress(), std::span(b).subspan(40)),
              0xffff);
    // The frame's destination depends on who is answered. All nodes maps to 33:33 followed by the
    // last four address bytes. A unicast answer uses the address learned from the option, so the
    // probe sent without one has no frame address to check here.
    if (c.na_dst == A("ff02::1")) {
      EXPECT_EQ(frames[0].dst.String(), "33:33:00:00:00:01");
    } else if (!c.opts.empty()) {
      EXPECT_EQ(frames[0].dst, kGuestMAC);  // from the source link-layer option
    }
  }
}

TEST(NDP, LinkAddressRequest) {
  Fixture f;
  f.link->TakeRecords();
  // With no source address given the endpoint picks its own, and with no link address for the
  // target it multicasts. The last 24 bits of the target ::2 select the group ff02::1:ff00:2, and
  // the group's last four bytes select the frame address 33:33:ff:00:00:02.
  ASSERT_FALSE(f.ep->LinkAddressRequest(kGuest, Address(), LinkAddress()));
  auto frames = f.link->TakeRecords();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].dst.String(), "33:33:ff:00:00:02");
  auto& b = frames[0].bytes;
  header::IPv6 ip(b);
  EXPECT_EQ(ip.SourceAddress(), kStack);
  EXPECT_EQ(ip.DestinationAddress(), A("ff02::1:ff00:2"));
  EXPECT_EQ(ip.HopLimit(), 255);
  ASSERT_EQ(b.size(), 40u + 32u);
  EXPECT_EQ(b[40], 135);
  EXPECT_EQ(AddrFrom16Slice(std::span(b).subspan(48, 16)), kGuest);
  EXPECT_EQ(b[64], 1);
  EXPECT_EQ(Icmp6Sum(kStack, A("ff02::1:ff00:2"), std::span(b).subspan(40)), 0xffff);
  // A unicast probe goes to the target itself.
  ASSERT_FALSE(f.ep->LinkAddressRequest(kGuest, kStack, kGuestMAC));
  frames = f.link->TakeRecords();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].dst, kGuestMAC);
  EXPECT_EQ(header::IPv6(frames[0].bytes).DestinationAddress(), kGuest);
  // Multicast addresses map to a link address by calculation, without any exchange. A unicast
  // address has no such mapping, and the false result says that it must be resolved.
  EXPECT_EQ(f.ep->ResolveStaticAddress(A("ff02::1:ff00:2")).first.String(), "33:33:ff:00:00:02");
  EXPECT_FALSE(f.ep->ResolveStaticAddress(kGuest).second);
}

TEST(IPv6Send, HeaderAndLimits) {
  Fixture f;
  auto r_or = f.s->FindRoute(1, kStack, kGuest, ProtocolNumber, false);
  ASSERT_TRUE(r_or) << r_or.error().String();
  auto r = *std::move(r_or);
  f.link->TakeRecords();
  // A payload of 65536 bytes does not fit the payload length.
  PacketBuffer* big = stack::NewPacketBuffer(
      {.ReserveHeaderBytes = 64,
       .Payload = buffer::Buffer::MakeWithData(std::vector<uint8_t>(65536))});
  EXPECT_EQ(f.ep->WritePacket(r.get(), {17, 64, 0}, big), ErrMessageTooLong);
  big->DecRef();
  // Header-included packets.
  PacketBuffer* short_pkt = stack::NewPacketBuffer(
      {.Payload = buffer::Buffer::MakeWithData(std::vector<uint8_t>(39, 0x60))});
  EXPECT_EQ(f.ep->WriteHeaderIncludedPacket(r.get(), short_pkt), ErrMalformedHeader);
  short_pkt->DecRef();
  // The source is left as :: and the length is zeroed so that the test can see both filled in: the
  // source from the route and the length as 28, an 8-byte UDP header plus 20 bytes. The hop limit
  // of 9 must be left as the caller set it.
  auto hi = Ip6(A("::"), kGuest, 17, 9, Udp(1, 2, 20));
  hi[4] = hi[5] = 0;  // the payload length is filled in
  PacketBuffer* p = stack::NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(hi)});
  EXPECT_FALSE(f.ep->WriteHeaderIncludedPacket(r.get(), p));
  p->DecRef();
  auto frames = f.link->TakeRecords();
  ASSERT_EQ(frames.size(), 1u);
  header::IPv6 ip(frames[0].bytes);
  EXPECT_EQ(ip.SourceAddress(), kStack);
  EXPECT_EQ(ip.PayloadLength(), hi.size() - 40);
  EXPECT_EQ(ip.HopLimit(), 9);
  // Above 65575 bytes the payload length cannot describe the packet.
  auto huge = Ip6(kStack, kGuest, 17, 9, std::vector<uint8_t>(65536, 0));
  PacketBuffer* hp = stack::NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(huge)});
  EXPECT_EQ(f.ep->WriteHeaderIncludedPacket(r.get(), hp), ErrMessageTooLong);
  hp->DecRef();
  // A link below the minimum MTU refuses every write.
  f.link->mtu = 1279;
  PacketBuffer* q = stack::NewPacketBuffer(
      {.ReserveHeaderBytes = 64, .Payload = buffer::Buffer::MakeWithData(Udp(1, 2, 4))});
  EXPECT_EQ(f.ep->WritePacket(r.get(), {17, 64, 0}, q), ErrInvalidEndpointState);
  q->DecRef();
}

// An output rule that redirects a datagram to this stack (the loopback address, port 8080)
// delivers it here instead of sending it out of the route's NIC.
TEST(IPv6Send, OutputRedirectToALocalAddressIsDeliveredHere) {
  Fixture f;
  const Address loopback = A("::1");
  // The redirect sends the datagram to ::1, so that address has to belong to the stack for the
  // delivery to count as local.
  ASSERT_FALSE(f.s->AddProtocolAddress(1, {ProtocolNumber, {loopback, 128}}));
  const stack::IPHeaderFilter udp{.Protocol = 17, .CheckProtocol = true};
  const auto accept = std::make_shared<stack::AcceptTarget>(ProtocolNumber);
  std::vector<stack::Rule> rules = {
      {{}, {}, accept},                                                          // 0 prerouting
      {{}, {}, accept},                                                          // 1 input
      {udp, {}, std::make_shared<stack::RedirectTarget>(8080, ProtocolNumber)},  // 2 output
      {{}, {}, accept},                                                          // 3
      {{}, {}, accept},                                                          // 4 postrouting
      {{}, {}, std::make_shared<stack::ErrorTarget>(ProtocolNumber)},            // 5
  };
  // The two lists give, for each built-in chain, the rule it starts at and the rule that acts as
  // its default policy. Output starts at rule 2, the redirect, and falls back to rule 3, while the
  // -1 marks the forward chain as absent from this table. Inserting a rule shifts these indexes,
  // so both lists must change with it.
  f.s->IPTables().ReplaceTable(stack::TableID::NATID,
                               stack::Table{std::move(rules), {0, 1, -1, 2, 4}, {0, 1, -1, 3, 4}},
                               /*ipv6=*/true);
  auto r_or = f.s->FindRoute(1, kStack, kGuest, ProtocolNumber, false);
  ASSERT_TRUE(r_or) << r_or.error().String();
  auto r = *std::move(r_or);
  f.link->TakeRecords();
  const std::vector<uint8_t> payload(12, 0x5a);
  PacketBuffer* p = stack::NewPacketBuffer(
      {.ReserveHeaderBytes = 64, .Payload = buffer::Buffer::MakeWithData(payload)});
  std::span<uint8_t> th = p->TransportHeader().Push(8);
  header::UDP u(th);
  u.Encode({4000, 53, static_cast<uint16_t>(8 + payload.size()), 0});
  // The checksum is built for the original addresses, as a sender unaware of the rule would do it:
  // the pseudo-header, then the payload, then the UDP header through CalculateChecksum.
  const uint16_t sum = checksum::Combine(
      header::PseudoHeaderChecksum(17, kStack, kGuest, static_cast<uint16_t>(8 + payload.size())),
      checksum::Checksum(payload, 0));
  u.SetChecksum(static_cast<uint16_t>(~u.CalculateChecksum(sum)));
  p->TransportProtocolNumber = 17;
  EXPECT_EQ(f.ep->WritePacket(r.get(), {17, 64, 0}, p), kNoError);
  p->DecRef();
  EXPECT_TRUE(f.link->TakeRecords().empty()) << "the redirected datagram left through the link";
  std::lock_guard l(f.mu);
  ASSERT_EQ(f.udp_delivered.size(), 1u);
  EXPECT_EQ(f.udp_delivered[0], static_cast<int>(payload.size()));
}

TEST(IPv6Send, ExtensionHeadersAreNeverFragmented) {
  Fixture f;
  auto r_or = f.s->FindRoute(1, kStack, kGuest, ProtocolNumber, false);
  ASSERT_TRUE(r_or) << r_or.error().String();
  auto r = *std::move(r_or);
  // The packet is 40 + 8 + 3008 = 3056 bytes, too big for the link. It starts with a destination
  // options header, so splitting it is refused with ErrMalformedHeader and nothing is cut up
  // behind the caller's back.
  auto pkt = Ip6(kStack, kGuest, 60, 64, Cat({{17, 0, 1, 4, 0, 0, 0, 0}, Udp(1, 2, 3000)}));
  PacketBuffer* p = stack::NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(pkt)});
  EXPECT_EQ(f.ep->WriteHeaderIncludedPacket(r.get(), p), ErrMalformedHeader);
  p->DecRef();
}

TEST(ICMPv6Errors, ReturnErrorLimits) {
  Fixture f;
  const auto big = Udp(1000, 2000, 3000);
  auto pkt = Ip6(kGuest, kStack, 253, 64, big);
  f.link->TakeRecords();
  f.Inject(pkt);
  auto sent = IcmpSent(*f.link);
  ASSERT_EQ(sent.size(), 1u);
  // An error must itself fit in the minimum MTU, so of the 3048-byte packet only what is left
  // after the error's own two headers is quoted.
  EXPECT_EQ(sent[0].quoted, 1232u);  // 1280 - 40 - 8
  // From ::, nothing.
  f.Inject(Ip6(A("::"), kStack, 253, 64, big));
  EXPECT_TRUE(IcmpSent(*f.link).empty());
  // An ICMPv6 error is never answered with one.
  f.Inject(Ip6(kGuest, kStack, 60, 64,
               Cat({{58, 0, 0x80, 0, 1, 2, 0, 0}, Icmp(kGuest, kStack, 1, 4, {0, 0, 0, 0})})));
  EXPECT_TRUE(IcmpSent(*f.link).empty());
  EXPECT_FALSE(f.ep->proto()->allowICMPReply(129, kGuest));
  EXPECT_TRUE(f.ep->proto()->allowICMPReply(2, kGuest));
}

// RFC 4443 section 2.4 (f): a burst of bad packets from one peer draws a few errors, not the
// stack's whole allowance; another peer still gets its own.
TEST(ICMPv6Errors, LimitedPerDestination) {
  // Time stands still while packets are injected, so the number of errors depends on the allowance
  // alone and not on how fast the test runs.
  auto clock = std::make_shared<FakeClock>();
  Fixture f({}, clock);
  const Address other = A("fd07:b51a:cc66:f0::3");
  // Injects the same bad packet repeatedly, returns how many errors came out, and checks that each
  // went to that source. Draining the records each time keeps one peer's errors out of the next
  // count.
  auto errorsFor = [&](const Address& src, int packets) {
    const auto bad = Ip6(src, kStack, 253, 64, Udp(1000, 2000, 8));
    for (int i = 0; i < packets; i++) f.Inject(bad);
    int n = 0;
    for (const auto& m : IcmpSent(*f.link)) {
      EXPECT_EQ(m.dst, src);
      n++;
    }
    return n;
  };
  f.link->TakeRecords();
  // A peer may draw 6 errors in one burst, however many packets it sends. After 250 ms one more is
  // allowed, and after 10 s the burst is back to 6, so idle time does not pile up beyond it. The
  // second peer's 6 show that the first has not used up a shared allowance.
  EXPECT_EQ(errorsFor(kGuest, 1000), 6);
  EXPECT_EQ(errorsFor(other, 1000), 6);
  clock->Advance(std::chrono::milliseconds(250));
  EXPECT_EQ(errorsFor(kGuest, 100), 1);
  clock->Advance(std::chrono::seconds(10));
  EXPECT_EQ(errorsFor(kGuest, 100), 6);
}

TEST(IPv6Fragmentation, SizesOnA1500ByteLink) {
  Fixture f;
  auto r_or = f.s->FindRoute(1, kStack, kGuest, ProtocolNumber, false);
  ASSERT_TRUE(r_or) << r_or.error().String();
  auto r = *std::move(r_or);
  f.link->TakeRecords();
  // The same datagram is sent twice so that the identifications of two datagrams to one
  // destination can be compared.
  for (int round = 0; round < 2; round++) {
    PacketBuffer* p = stack::NewPacketBuffer(
        {.ReserveHeaderBytes = f.ep->MaxHeaderLength(),
         .Payload = buffer::Buffer::MakeWithData(std::vector<uint8_t>(3000, 0x5a))});
    auto u = p->TransportHeader().Push(8);
    std::fill(u.begin(), u.end(), 0);
    ASSERT_FALSE(f.ep->WritePacket(r.get(), {17, 64, 0}, p));
    p->DecRef();
  }
  auto frames = f.link->TakeRecords();
  ASSERT_EQ(frames.size(), 6u);
  // The transport part is 8 + 3000 = 3008 bytes. A fragment has room for 1500 - 40 - 8 = 1452,
  // rounded down to 1448 because offsets count in units of 8. Each full fragment thus has a
  // payload length of 1456, the offsets are 1448 / 8 = 181 and 2896 / 8 = 362, and the last
  // carries 112 bytes, or 120 with its fragment header.
  struct Want {
    uint16_t payload_length, offset_units;
    bool more;
  } want[] = {{1456, 0, true}, {1456, 181, true}, {120, 362, false}};
  uint32_t ids[2] = {};
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    auto& b = frames[i].bytes;
    header::IPv6 ip(b);
    EXPECT_EQ(ip.NextHeader(), 44);
    EXPECT_EQ(ip.PayloadLength(), want[i % 3].payload_length);
    EXPECT_EQ(b.size(), 40u + ip.PayloadLength());
    header::IPv6Fragment fr(std::span<uint8_t>(b).subspan(40));
    EXPECT_EQ(fr.NextHeader(), 17);
    EXPECT_EQ(fr.FragmentOffset(), want[i % 3].offset_units);
    EXPECT_EQ(fr.More(), want[i % 3].more);
    if (i % 3 == 0) ids[i / 3] = fr.ID();
    // Fragments of one datagram must share the identification noted from its first fragment, or
    // the receiver could not put them together.
    EXPECT_EQ(fr.ID(), ids[i / 3]);
  }
  // Two datagrams to the same destination get consecutive identifications.
  EXPECT_EQ(ids[1], ids[0] + 1);
}

TEST(IPv6Fragmentation, ReassemblyInEitherOrder) {
  const auto dgram = Udp(1000, 2000, 24);  // 32 bytes
  const std::vector<uint8_t> a(dgram.begin(), dgram.begin() + 16),
      b(dgram.begin() + 16, dgram.end());
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    Fixture f;
    // The offset field keeps its units of 8 in the upper 13 bits, so the 16-bit value reads as a
    // byte offset with the lowest bit for "more". Here 0x0001 is offset 0 with more to come;
    // 0x0010 in the next line is offset 16 and the last one. Both carry identification 9, which
    // ties them together.
    const auto first = Ip6(kGuest, kStack, 44, 64, Cat({{17, 0, 0, 1, 0, 0, 0, 9}, a}));
    const auto second = Ip6(kGuest, kStack, 44, 64, Cat({{17, 0, 0, 16, 0, 0, 0, 9}, b}));
    f.Inject(reversed ? second : first);
    {
      // The inner scope releases the lock before the second fragment goes in. That fragment
      // completes the datagram, and the handler then takes the same mutex.
      std::lock_guard l(f.mu);
      EXPECT_TRUE(f.udp_delivered.empty());
    }
    f.Inject(reversed ? first : second);
    std::lock_guard l(f.mu);
    ASSERT_EQ(f.udp_delivered.size(), 1u);
    EXPECT_EQ(f.udp_delivered[0], 24);
  }
}

// A hop-by-hop header may only follow the fixed header (RFC 8200 section 4.1): one that comes
// after a fragment header is found once the fragments are reassembled, and answered as the
// Linux kernel answers it, with an unrecognized next header pointing at the byte that names it.
TEST(IPv6Fragmentation, HopByHopAfterTheFragmentHeaderIsAParameterProblem) {
  // An empty options header is padded to 8 bytes and the datagram adds 32. The cut at 16 leaves
  // the hop-by-hop header whole in the first fragment, together with the 8-byte UDP header.
  const auto rest = Cat({OptionsHeader({}), Udp(1000, 2000, 24)});  // 8 + 32 bytes
  const std::vector<uint8_t> a(rest.begin(), rest.begin() + 16), b(rest.begin() + 16, rest.end());
  // The reassembled packet keeps the first fragment's headers, whichever fragment completes it.
  struct Case {
    const char* name;
    bool lastHasDestinationOptions;  // before its fragment header
  } cases[] = {{"same headers in both fragments", false},
               {"the completing fragment has a longer unfragmentable part", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.link->TakeRecords();
    f.Inject(Ip6(kGuest, kStack, 44, 64, Cat({{0, 0, 0, 1, 0, 0, 0, 11}, a})));
    EXPECT_TRUE(IcmpSent(*f.link).empty());
    const auto second = Cat({{0, 0, 0, 16, 0, 0, 0, 11}, b});
    // In the second case the last fragment has a destination options header in front of its
    // fragment header. If the reassembled packet were given that fragment's headers, the fragment
    // header would sit 8 bytes further on and the pointer checked below would be 48, not 40.
    f.Inject(c.lastHasDestinationOptions
                 ? Ip6(kGuest, kStack, 60, 64, Cat({{44, 0, 1, 4, 0, 0, 0, 0}, second}))
                 : Ip6(kGuest, kStack, 44, 64, second));
    auto frames = f.link->TakeRecords();
    ASSERT_EQ(frames.size(), 1u);
    const auto& m = frames[0].bytes;
    // The error's own headers take 48 bytes, so offset 48 + n in the frame is offset n of the
    // quoted packet. At least its fixed header, fragment header and hop-by-hop header must be
    // there for the checks below.
    ASSERT_GE(m.size(), 48u + 40 + 8 + 8);
    EXPECT_EQ(m[40], header::ICMPv6ParamProblem);
    EXPECT_EQ(m[41], 1);
    const uint32_t ptr = static_cast<uint32_t>(m[44] << 24 | m[45] << 16 | m[46] << 8 | m[47]);
    EXPECT_EQ(ptr, 40u);  // the fragment header's next-header byte in the quoted packet
    EXPECT_EQ(m[48 + 6], 44) << "the quoted packet keeps its fragment header";
    EXPECT_EQ(m[48 + ptr], 0) << "the byte pointed at names the hop-by-hop header";
    std::lock_guard l(f.mu);
    EXPECT_TRUE(f.udp_delivered.empty());
  }
}

TEST(IPv6Fragmentation, ReassemblyTimeoutAnswersTimeExceeded) {
  auto clock = std::make_shared<FakeClock>();
  Fixture f({}, clock);
  f.link->TakeRecords();
  const auto first =
      Ip6(kGuest, kStack, 44, 64, Cat({{17, 0, 0, 1, 0, 0, 0, 9}, std::vector<uint8_t>(16, 1)}));
  f.Inject(first);
  // The two steps straddle the 60 s reassembly limit: nothing may be sent at 59 s, and one error
  // must be out by 61 s. The fragment that arrived is the first one, so the stack has the headers
  // it needs to quote.
  clock->Advance(std::chrono::seconds(59));
  EXPECT_TRUE(IcmpSent(*f.link).empty());
  clock->Advance(std::chrono::seconds(2));
  auto sent = IcmpSent(*f.link);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, header::ICMPv6TimeExceeded);
  EXPECT_EQ(sent[0].code, 1);
  EXPECT_EQ(sent[0].dst, kGuest);
}

// Frames the link saw that are neighbour solicitations: (source, target, nonce bytes).
struct SentNS {
  Address src, target;
  std::vector<uint8_t> nonce;
};
// Picks out type 135 messages that are long enough to hold a target. The nonce is read only when
// it is the first option: type 14 at offset 64, then a length byte and six bytes. Without it the
// vector stays empty, and a test can tell that from a nonce of zeros.
std::vector<SentNS> NSSent(RecordingLink& l) {
  std::vector<SentNS> out;
  for (auto& f : l.TakeRecords()) {
    auto& b = f.bytes;
    if (b.size() < 64 || b[6] != 58 || b[40] != 135) continue;
    SentNS n{header::IPv6(b).SourceAddress(), AddrFrom16Slice(std::span(b).subspan(48, 16)), {}};
    if (b.size() >= 72 && b[64] == 14) n.nonce.assign(b.begin() + 66, b.begin() + 72);
    out.push_back(std::move(n));
  }
  return out;
}

TEST(IPv6DAD, ProbesThenAssigns) {
  using namespace std::chrono_literals;
  auto clock = std::make_shared<FakeClock>();
  Options o;
  o.DADConfigs = {1, 1s};
  Fixture f(o, clock);
  f.link->TakeRecords();
  const Address a = A("fd07:b51a:cc66:f0::7");
  auto e_or = f.ep->AddAndAcquirePermanentAddress({a, 64}, {});
  ASSERT_TRUE(e_or) << e_or.error().String();
  auto e = *std::move(e_or);
  // Drops the caller's reference only. A permanent address stays with the endpoint, which the
  // tentative check on the next line relies on.
  e->DecRef();
  EXPECT_TRUE(f.ep->hasTentativeAddr(a));
  // The probe is sent from a scheduled job and not inside the call that adds the address, so the
  // clock must run what is already due.
  clock->RunDue();
  auto ns = NSSent(*f.link);
  // The fixture's own address is also subject to duplicate detection under these options, and its
  // probe may be among the frames.
  std::erase_if(ns, [&](const SentNS& n) { return n.target != a; });
  ASSERT_EQ(ns.size(), 1u);
  EXPECT_EQ(ns[0].src, A("::"));
  EXPECT_EQ(ns[0].target, a);
  ASSERT_EQ(ns[0].nonce.size(), 6u);
  // Our own probe looped back: the check is extended, the address stays tentative.
  f.Inject(Ip6(A("::"), A("ff02::1:ff00:7"), 58, 255,
               Icmp(A("::"), A("ff02::1:ff00:7"), 135, 0, NSBody(a, Cat({{14, 1}, ns[0].nonce})))));
  // One probe with a 1 s timer would be finished by now. The address is still tentative because
  // the loopback showed that the link returns our own frames, so more probing is needed; the next
  // 10 s are enough to finish it.
  clock->Advance(1s);
  EXPECT_TRUE(f.ep->hasTentativeAddr(a));
  clock->Advance(10s);
  EXPECT_FALSE(f.ep->hasTentativeAddr(a));
  auto got =
      f.ep->AcquireAssignedAddress(a, false, stack::PrimaryEndpointBehavior::NeverPrimaryEndpoint);
  ASSERT_TRUE(got);
  got->DecRef();
}

TEST(IPv6DAD, AnotherHolderRemovesTheAddress) {
  using namespace std::chrono_literals;
  // Both cases use one fixture and the same address. The second can add it again only if the first
  // conflict removed it completely.
  auto clock = std::make_shared<FakeClock>();
  Options o;
  o.DADConfigs = {1, 1s};
  Fixture f(o, clock);
  const Address a = A("fd07:b51a:cc66:f0::8");
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
  } cases[] = {
      {"advertisement",
       Ip6(kGuest, A("ff02::1"), 58, 255,
           Icmp(kGuest, A("ff02::1"), 136, 0, NSBody(a, Cat({{2, 1}, {2, 0, 0, 0, 1, 2}}))))},
      {"probe with another nonce",
       Ip6(A("::"), A("ff02::1:ff00:8"), 58, 255,
           Icmp(A("::"), A("ff02::1:ff00:8"), 135, 0, NSBody(a, {14, 1, 1, 2, 3, 4, 5, 6})))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e_or = f.ep->AddAndAcquirePermanentAddress({a, 64}, {});
    ASSERT_TRUE(e_or) << e_or.error().String();
    auto e = *std::move(e_or);
    e->DecRef();
    clock->RunDue();
    ASSERT_TRUE(f.ep->hasTentativeAddr(a));
    // An advertisement for the address means that someone holds it, and a probe with a nonce that
    // is not ours means that someone else is trying to take it. Either way the address is removed
    // at once, without waiting for the timer, and removing it again finds nothing.
    f.Inject(c.pkt);
    EXPECT_FALSE(f.ep->hasTentativeAddr(a));
    EXPECT_EQ(f.ep->RemovePermanentAddress(a), ErrBadLocalAddress);
    clock->Advance(5s);
  }
}

TEST(MLD, DisabledPathAndConversions) {
  Fixture f;
  f.link->TakeRecords();
  ASSERT_FALSE(f.ep->JoinGroup(A("ff05::2")));
  EXPECT_TRUE(f.link->TakeRecords().empty());  // MLD is off: nothing is sent
  EXPECT_TRUE(f.ep->IsInGroup(A("ff05::2")));
  // A separate state object, bound to the same endpoint, is used for the pure functions below, so
  // calling them does not disturb the endpoint's own MLD state.
  mldState probe;
  probe.init(f.ep.get());
  struct Case {
    const char* group;
    bool perform;
  } cases[] = {{"ff02::1", false},
               {"ff01::2", false},
               {"ff00::1", false},
               {"ff02::1:ff00:1", true},
               {"ff05::2", true}};
  // No reports are sent for all-nodes or for groups of scope 0 and 1, which do not leave the node.
  // Solicited-node groups are link-local too, but they are reported.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    EXPECT_EQ(probe.ShouldPerformProtocol(A(c.group)), c.perform);
  }
  EXPECT_EQ(probe.V2QueryMaxRespCodeToV2Delay(10000), std::chrono::seconds(10));
  // Codes below 0x8000 are plain milliseconds. From there on they hold an exponent and a mantissa:
  // 0x8000 has both at zero, which gives 0x1000 << 3 = 32768 ms, so the scale continues without a
  // jump.
  EXPECT_EQ(probe.V2QueryMaxRespCodeToV2Delay(0x8000), std::chrono::milliseconds(32768));
  EXPECT_EQ(probe.V2QueryMaxRespCodeToV1Delay(1500), std::chrono::milliseconds(1500));
  EXPECT_FALSE(probe.Enabled());
  // The setter returns the version it replaces, here the default 2. The query test relies on this
  // too when it checks that the result is not 0.
  EXPECT_EQ(f.ep->SetMLDVersion(1), 2);
  EXPECT_EQ(f.ep->GetMLDVersion(), 1);
}

TEST(MLD, ReportsWhenEnabled) {
  Options o;
  o.MLD.Enabled = true;
  Fixture f(o);
  f.link->TakeRecords();
  // A version 2 report of 100 records on a 1500-byte link is two packets: 72 and 28 records.
  auto b = [&] {
    mldState m;
    m.init(f.ep.get());
    auto builder = m.NewReportV2Builder();
    for (int i = 0; i < 100; i++) {
      // Sets the first two bytes and leaves the rest zero, so the groups are ff05:: up to ff05::63
      // and differ in their last byte only.
      std::array<uint8_t, 16> g{0xff, 0x05};
      g[15] = static_cast<uint8_t>(i);
      builder->AddRecord(internal::ip::MulticastGroupProtocolV2ReportRecordType::ModeIsExclude,
                         AddrFrom16(g));
    }
    return builder->Send();
  }();
  EXPECT_FALSE(b.err());
  EXPECT_FALSE(b.value());  // no link-local address: sent from ::
  auto frames = f.link->TakeRecords();
  ASSERT_EQ(frames.size(), 2u);
  for (auto& fr : frames) {
    header::IPv6 ip(fr.bytes);
    EXPECT_EQ(ip.SourceAddress(), A("::"));
    EXPECT_EQ(ip.DestinationAddress(), A("ff02::16"));
    EXPECT_EQ(ip.HopLimit(), 1);
    EXPECT_EQ(ip.NextHeader(), 0);  // hop-by-hop with the router alert
    EXPECT_LE(fr.bytes.size(), 1500u);
  }
  // The report starts at 48, behind the fixed header and an 8-byte hop-by-hop header, and its
  // record count is at offset 6. A packet has room for 1500 - 40 - 8 - 8 = 1444 bytes of records
  // at 20 bytes each, hence 72, and the other 28 go into the second packet.
  EXPECT_EQ(frames[0].bytes[48 + 6] << 8 | frames[0].bytes[48 + 7], 72);
  EXPECT_EQ(frames[1].bytes[48 + 6] << 8 | frames[1].bytes[48 + 7], 28);
}

TEST(MLD, QueriesAreValidated) {
  using namespace std::chrono_literals;
  const Address group = A("ff05::2");
  // A version 1 general query (20-byte body: max delay 1000 ms, group ::).
  auto query = [](uint8_t hop, bool alert, const Address& src) {
    std::vector<uint8_t> body(20, 0);
    body[0] = 0x03, body[1] = 0xe8;
    const auto msg = Icmp(src, A("ff02::1"), 130, 0, body);
    std::vector<uint8_t> hbh = {58, 0, 5, 2, 0, 0, 1, 0};
    // Swaps the router alert for a PadN of the same size, so the two packets differ in the alert
    // and in nothing else that could cause a drop.
    if (!alert) hbh = {58, 0, 1, 4, 0, 0, 0, 0};
    return Ip6(src, A("ff02::1"), 0, hop, Cat({hbh, msg}));
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    bool answered;
  } cases[] = {
      {"valid", query(1, true, A("fe80::9")), true},
      {"no router alert", query(1, false, A("fe80::9")), false},
      {"hop limit 2", query(2, true, A("fe80::9")), false},
      {"global source", query(1, true, A("fd07::9")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>();
    Options o;
    o.MLD.Enabled = true;
    Fixture f(o, clock);
    ASSERT_FALSE(f.ep->SetMLDVersion(1) == 0);
    ASSERT_FALSE(f.ep->JoinGroup(group));
    clock->Advance(20s);  // the unsolicited reports are done
    f.link->TakeRecords();
    f.Inject(c.pkt);
    // The query allows 1000 ms for an answer and the reply is delayed by some part of that, so 2 s
    // covers any delay chosen.
    clock->Advance(2s);
    size_t reports = 0;
    for (auto& fr : f.link->TakeRecords()) {
      // A version 1 report has type 131 at offset 48, behind the hop-by-hop header, and its group
      // 8 bytes later. Comparing the group keeps reports for other memberships, such as
      // solicited-node groups, out of the count.
      if (fr.bytes.size() >= 48 + 24 && fr.bytes[48] == 131 &&
          AddrFrom16Slice(std::span(fr.bytes).subspan(56, 16)) == group) {
        reports++;
      }
    }
    EXPECT_EQ(reports > 0, c.answered);
  }
}

// Stands in for a UDP socket and copies the fields of each error it is told about, so they can be
// checked after the call has returned.
class ErrorRecorder : public stack::TransportEndpoint {
 public:
  void HandlePacket(const stack::TransportEndpointID&, PacketBuffer*) override {}
  void HandleError(const stack::TransportError& err, PacketBuffer*) override {
    std::lock_guard l(mu);
    got.push_back({err.Type(), err.Code(), err.Info(), err.Kind()});
  }
  uint64_t UniqueID() const override { return 7; }
  struct Got {
    uint8_t type, code;
    uint32_t info;
    stack::TransportErrorKind kind;
  };
  std::mutex mu;
  std::vector<Got> got;
};

TEST(ICMPv6Errors, DeliveredToTheSender) {
  // The quoted packet: a UDP datagram the stack sent from kStack:5000 to kGuest:53.
  const auto sent = Ip6(kStack, kGuest, 17, 64, Udp(5000, 53, 8));
  const auto sentFragment =
      Ip6(kStack, kGuest, 44, 64, Cat({{17, 0, 0, 1, 0, 0, 0, 3}, Udp(5000, 53, 8)}));
  // The field value 9 is offset 8 with more to come. A later fragment holds no transport header,
  // so its first bytes must not be taken for ports, even though here they happen to look like the
  // right ones.
  const auto laterFragment =
      Ip6(kStack, kGuest, 44, 64, Cat({{17, 0, 0, 9, 0, 0, 0, 3}, Udp(5000, 53, 8)}));
  // `rest` fills the four bytes after the checksum, which hold the MTU in a packet too big message
  // and are zero for the unreachable ones. The error travels from the guest to the stack, the
  // reverse of the packet it quotes.
  auto err = [](uint8_t type, uint8_t code, uint32_t rest, const std::vector<uint8_t>& quoted) {
    std::vector<uint8_t> body = {static_cast<uint8_t>(rest >> 24), static_cast<uint8_t>(rest >> 16),
                                 static_cast<uint8_t>(rest >> 8), static_cast<uint8_t>(rest)};
    body.insert(body.end(), quoted.begin(), quoted.end());
    return Ip6(kGuest, kStack, 58, 64, Icmp(kGuest, kStack, type, code, body));
  };
  using K = stack::TransportErrorKind;
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    bool delivered;
    // For packet too big this is the MTU left for the transport, by the same rule as the
    // endpoint's own: 1500 - 40 = 1460, 0 for 1279, and 65535 for 70000.
    uint32_t info = 0;
    K kind = K::PacketTooBigErrorKind;
  } cases[] = {
      {"packet too big 1279", err(2, 0, 1279, sent), true, 0, K::PacketTooBigErrorKind},
      {"packet too big 1500", err(2, 0, 1500, sent), true, 1460, K::PacketTooBigErrorKind},
      {"packet too big 70000", err(2, 0, 70000, sent), true, 65535, K::PacketTooBigErrorKind},
      {"network unreachable", err(1, 0, 0, sent), true, 0, K::NetworkUnreachableErrorKind},
      {"port unreachable", err(1, 4, 0, sent), true, 0, K::PortUnreachableErrorKind},
      {"address unreachable is not delivered", err(1, 3, 0, sent), false},
      {"quoting a first fragment", err(1, 4, 0, sentFragment), true, 0,
       K::PortUnreachableErrorKind},
      {"quoting a later fragment", err(1, 4, 0, laterFragment), false},
      {"bad checksum",
       [&] {
         auto p = err(1, 4, 0, sent);
         // Byte 43 is the low byte of the ICMPv6 checksum, so the message is damaged while the
         // quoted packet still matches the registered endpoint.
         p[43] ^= 1;
         return p;
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto rec = std::make_shared<ErrorRecorder>();
    // The identifier is seen from the stack's side: local port 5000 on its own address, remote
    // port 53 on the guest. The quoted packet was sent by the stack, so its source has to be
    // matched with the local half, the opposite of an incoming datagram.
    ASSERT_FALSE(f.s->RegisterTransportEndpoint({ProtocolNumber}, 17, {5000, kStack, 53, kGuest},
                                                rec, {}, 0));
    f.Inject(c.pkt);
    std::lock_guard l(rec->mu);
    if (!c.delivered) {
      EXPECT_TRUE(rec->got.empty());
      continue;
    }
    ASSERT_EQ(rec->got.size(), 1u);
    EXPECT_EQ(rec->got[0].kind, c.kind);
    EXPECT_EQ(rec->got[0].info, c.info);
  }
}

}  // namespace
}  // namespace pkg::tcpip::network::ipv6
