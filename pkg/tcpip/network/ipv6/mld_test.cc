// MLD on the fake clock, through the IPv6 endpoint: what each version sends when (joins, leaves,
// answers to every kind of query), the bytes of each message, version 1 compatibility, which
// received messages count, and reports that wait for a link-local source.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/stack/testutil/recording_link.h"

namespace pkg::tcpip::network::ipv6 {
namespace {

using namespace std::chrono_literals;
using stack::PacketBuffer;
using stack::testutil::RecordingLink;

// Drives a real stack with one NIC over a recording link and checks the MLD packets it writes. Env
// builds the stack and lets its start-up reports pass; a test then joins, leaves or injects a
// query, advances the clock by hand and takes what was sent. Expected messages are put together
// byte by byte by the helpers, with checksums that depend on source and destination, so both must
// match the packet under test. Time moves only when a test advances the clock, which makes the
// send windows exact to the millisecond.
Address A(const char* text) {
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET6, text, b.data()) != 1) ADD_FAILURE() << text;
  return AddrFrom16(b);
}

const Address kStack = A("fd07:b51a:cc66:f0::1");
// The interface identifier is the modified EUI-64 form of the link address that Env gives its
// link.
const Address kLinkLocal = A("fe80::ff:fe00:101");
const Address kRouter = A("fe80::9");
const Address kNeighbour = A("fe80::2");
// Scopes 5 and 14, so neither group is left out by ShouldPerformProtocol.
const Address kG = A("ff05::114");
const Address kG2 = A("ff0e::1:2");
const Address kAllNodes = A("ff02::1");
const Address kAllRouters = A("ff02::2");
const Address kV2Routers = A("ff02::16");
// The solicited-node groups of the two addresses, joined and reported like any other group.
const Address kSN1 = A("ff02::1:ff00:1");
// Each takes the last 24 bits of its unicast address: kStack ends in 00:0001 and kLinkLocal in
// 00:0101, giving ff00:1 and ff00:101. A change to either address must be carried over here.
const Address kSN101 = A("ff02::1:ff00:101");
// Env::Take compares this header whole, so the padding after the option has to match as well as
// the alert value.
const std::vector<uint8_t> kRouterAlertHBH = {58, 0, 5, 2, 0, 0, 1, 0};

std::string S(const Address& a) { return a.String(); }

struct Msg {
  int64_t at_ms;
  Address src, dst;
  uint8_t hop;
  std::vector<uint8_t> hbh;   // the hop-by-hop header
  std::vector<uint8_t> icmp;  // the MLD message with its ICMPv6 header
  size_t total;               // the IPv6 packet's length
  tcpip::LinkAddress link_dst;
};

// The MLD messages among the packets the stack wrote (a hop-by-hop header, then ICMPv6 of an MLD
// type), with the time of each.
std::vector<Msg> MLDMessages(const std::vector<stack::testutil::RecordedPacket>& pkts) {
  std::vector<Msg> out;
  for (const auto& r : pkts) {
    const std::vector<uint8_t>& b = r.bytes;
    // The offsets assume a hop-by-hop header of exactly 8 bytes: 40 bytes of IPv6 header, 8 of
    // options, then at least the first 4 bytes of ICMPv6. Packets without that header, such as
    // neighbour discovery, are skipped by the test on b[6].
    if (b.size() < 48 + 4 || b[6] != 0 || b[40] != 58) continue;
    const uint8_t type = b[48];
    if (type != 131 && type != 132 && type != 143) continue;
    // The time is cut to whole milliseconds, so a window of t to t + 1 in the tests means "in the
    // same millisecond".
    out.push_back({r.at.Nanoseconds() / 1000000, AddrFrom16Slice(std::span(b).subspan(8, 16)),
                   AddrFrom16Slice(std::span(b).subspan(24, 16)), b[7],
                   std::vector<uint8_t>(b.begin() + 40, b.begin() + 48),
                   std::vector<uint8_t>(b.begin() + 48, b.end()), b.size(), r.dst});
  }
  return out;
}

// Sums the IPv6 pudo-header (both addresses, a 32-bit length, three zero bytes and next header 58)
// and then the message. The result is not complemented: over a message whose checksum is already
// filled in it comes to 0xffff, while over one with a zero checksum field its complement is the
// value to store.
uint16_t Sum6(const Address& src, const Address& dst, std::span<const uint8_t> msg) {
  std::vector<uint8_t> ph;
  ph.insert(ph.end(), src.AsSlice().begin(), src.AsSlice().end());
  ph.insert(ph.end(), dst.AsSlice().begin(), dst.AsSlice().end());
  const uint32_t len = static_cast<uint32_t>(msg.size());
  for (int s : {24, 16, 8, 0}) ph.push_back(static_cast<uint8_t>(len >> s));
  ph.insert(ph.end(), {0, 0, 0, 58});
  return checksum::Checksum(msg, checksum::Checksum(ph, 0));
}

// An ICMPv6 message with its checksum for src -> dst.
std::vector<uint8_t> Icmp(const Address& src, const Address& dst, uint8_t type,
                          std::vector<uint8_t> body) {
  std::vector<uint8_t> m = {type, 0, 0, 0};
  m.insert(m.end(), body.begin(), body.end());
  // Bytes 2 and 3 are still zero here, as the sum requires; they are filled in only afterwards.
  const uint16_t sum = static_cast<uint16_t>(~Sum6(src, dst, m));
  m[2] = static_cast<uint8_t>(sum >> 8);
  m[3] = static_cast<uint8_t>(sum);
  return m;
}

// A version 1 body: maximum response delay, reserved, group.
std::vector<uint8_t> V1Body(uint16_t delay_ms, const Address& g) {
  // The delay goes in network byte order: 5000 ms is 0x1388 and becomes the bytes 0x13, 0x88. With
  // the 4 bytes that Icmp puts in front, the message is 24 bytes long.
  std::vector<uint8_t> b = {static_cast<uint8_t>(delay_ms >> 8), static_cast<uint8_t>(delay_ms), 0,
                            0};
  b.insert(b.end(), g.AsSlice().begin(), g.AsSlice().end());
  return b;
}

// Extends a version 1 body by four bytes and the source list, which makes 28 bytes with the ICMPv6
// start when there are no sources. claimed overrides the source count without touching the list,
// so a test can build a query whose count and length disagree; -1 writes the true count.
std::vector<uint8_t> V2QueryBody(uint16_t code, const Address& g, uint8_t qrv, uint8_t qqic,
                                 const std::vector<Address>& sources, int claimed = -1) {
  std::vector<uint8_t> b = V1Body(code, g);
  const int n = claimed >= 0 ? claimed : static_cast<int>(sources.size());
  b.insert(b.end(), {qrv, qqic, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  for (const Address& s : sources) b.insert(b.end(), s.AsSlice().begin(), s.AsSlice().end());
  return b;
}

// Each record takes 20 bytes: the type, three zero bytes for the auxiliary length and source
// count, and the group.
std::vector<uint8_t> V2ReportBody(const std::vector<std::pair<uint8_t, Address>>& records) {
  std::vector<uint8_t> b = {0, 0, static_cast<uint8_t>(records.size() >> 8),
                            static_cast<uint8_t>(records.size())};
  for (const auto& [t, g] : records) {
    b.insert(b.end(), {t, 0, 0, 0});
    b.insert(b.end(), g.AsSlice().begin(), g.AsSlice().end());
  }
  return b;
}

using Record = std::pair<uint8_t, std::string>;
// Reads a version 2 report back as type and group pairs, and gives an empty list for other
// messages. Groups become strings so that records can be kept in ordered sets and print readably
// when a test fails. Stepping by 20 bytes is right only for records without sources, the kind the
// builder writes.
std::vector<Record> Records(const std::vector<uint8_t>& m) {
  std::vector<Record> out;
  if (m.size() < 8 || m[0] != 143) return out;
  const size_t n = static_cast<size_t>(m[6] << 8 | m[7]);
  // The second condition stops at a record that does not fit, so a report claiming more than it
  // holds yields fewer records instead of a read past the end.
  for (size_t i = 0; i < n && 8 + i * 20 + 20 <= m.size(); i++) {
    out.emplace_back(m[8 + i * 20], S(AddrFrom16Slice(std::span(m).subspan(8 + i * 20 + 4, 16))));
  }
  return out;
}

// An IPv6 packet with a hop-by-hop header (router alert `alert`, or a PadN option when none)
// carrying an ICMPv6 message.
std::vector<uint8_t> Ip6(const Address& src, const Address& dst, const std::vector<uint8_t>& icmp,
                         uint8_t hop = 1, int alert = 0) {
  std::vector<uint8_t> hbh = {
      58, 0, 5, 2, static_cast<uint8_t>(alert >> 8), static_cast<uint8_t>(alert), 1, 0};
  // The padding option fills the same 8 bytes, so only the presence of the alert changes and the
  // ICMPv6 message stays at offset 48.
  if (alert < 0) hbh = {58, 0, 1, 4, 0, 0, 0, 0};
  std::vector<uint8_t> b(40);
  b[0] = 0x60;
  // The IPv6 payload length counts extension headers too, so a 24-byte message gives 8 + 24 = 32.
  const size_t plen = hbh.size() + icmp.size();
  b[4] = static_cast<uint8_t>(plen >> 8);
  b[5] = static_cast<uint8_t>(plen);
  b[6] = 0;
  b[7] = hop;
  std::copy_n(src.AsSlice().begin(), 16, b.begin() + 8);
  std::copy_n(dst.AsSlice().begin(), 16, b.begin() + 24);
  b.insert(b.end(), hbh.begin(), hbh.end());
  b.insert(b.end(), icmp.begin(), icmp.end());
  return b;
}

struct Env {
  // Without link_local the NIC gets only the global address, which leaves MLD with no proper
  // source. mtu is the link's MTU, from which the endpoint derives its own.
  explicit Env(bool link_local = true, uint32_t mtu = 1500, bool enabled = true) {
    clock = std::make_shared<FakeClock>();
    stack::Options so;
    so.Clock = clock;
    Options o;
    o.MLD.Enabled = enabled;
    so.NetworkProtocols = {NewProtocolWithOptions(o)};
    s = stack::Stack::New(std::move(so));
    // The link stamps its records from the same fake clock that runs the stack's timers, so the
    // two can be compared directly.
    link = std::make_shared<RecordingLink>(RecordingLink::Options{
        .maxHeaderLength = 14,
        .linkAddress = tcpip::LinkAddress(std::string("\x02\x00\x00\x00\x01\x01", 6)),
        .clock = clock.get()});
    link->mtu = mtu;
    EXPECT_FALSE(s->CreateNIC(1, link));
    EXPECT_FALSE(s->AddProtocolAddress(1, {ProtocolNumber, {kStack, 64}}));
    if (link_local) {
      EXPECT_FALSE(s->AddProtocolAddress(1, {ProtocolNumber, {kLinkLocal, 64}}));
    }
    ep = std::dynamic_pointer_cast<endpoint>(s->GetNIC(1)->GetNetworkEndpoint(ProtocolNumber));
    clock->Advance(20s);  // the reports of the solicited-node groups are done
    // Drops what was sent during setup, so that a test sees only the traffic it causes itself.
    link->Take();
  }
  ~Env() { s->Close(); }

  // Delivers bytes that start at the IPv6 header, as there is no link header to strip. The
  // reference from NewPacketBuffer is still held here after delivery and has to be released.
  void Inject(const std::vector<uint8_t>& b) {
    PacketBuffer* p = stack::NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(b)});
    link->dispatcher->DeliverNetworkPacket(ProtocolNumber, p);
    p->DecRef();
  }
  // Sends a well-formed query from a link-local router with hop limit 1 and the MLD alert. dst
  // goes into both the IPv6 header and the checksum, so a query for one group can be sent to that
  // group's own address.
  void Query(const std::vector<uint8_t>& body, const Address& dst = kAllNodes) {
    Inject(Ip6(kRouter, dst, Icmp(kRouter, dst, 130, body)));
  }
  int64_t NowMs() { return clock->NowMonotonic().Nanoseconds() / 1000000; }
  // Every MLD message in the form every one takes: hop limit 1, the MLD router alert, a good
  // checksum and the destination's Ethernet multicast address.
  std::vector<Msg> Take() {
    auto v = MLDMessages(link->TakeRecords());
    for (const Msg& m : v) {
      EXPECT_EQ(m.hop, 1);
      EXPECT_EQ(m.hbh, kRouterAlertHBH);
      EXPECT_EQ(Sum6(m.src, m.dst, m.icmp), 0xffff) << "ICMPv6 checksum";
      // The Ethernet address is 33:33 followed by the last four bytes of the group: ff05::114
      // gives 33:33:00:00:01:14.
      const auto d = m.dst.AsSlice();
      EXPECT_EQ(m.link_dst, tcpip::LinkAddress(std::string(
                                {0x33, 0x33, static_cast<char>(d[12]), static_cast<char>(d[13]),
                                 static_cast<char>(d[14]), static_cast<char>(d[15])})));
    }
    return v;
  }
  // The messages about `g` (a version 1 message for it, or a version 2 report with a record
  // for it).
  static std::vector<Msg> About(const std::vector<Msg>& v, const Address& g) {
    std::vector<Msg> out;
    for (const Msg& m : v) {
      // A version 1 message holds its group in bytes 8 to 23, hence the length check. Version 2
      // reports are left to the loop below, because in them byte 8 starts a record and not an
      // address.
      bool about = m.icmp.size() >= 24 && m.icmp[0] != 143 &&
                   AddrFrom16Slice(std::span(m.icmp).subspan(8, 16)) == g;
      for (const auto& r : Records(m.icmp)) about |= r.second == S(g);
      if (about) out.push_back(m);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the clock goes last; the link was given a raw
  // pointer to it.
  std::shared_ptr<FakeClock> clock;
  std::unique_ptr<stack::Stack> s;
  std::shared_ptr<RecordingLink> link;
  std::shared_ptr<endpoint> ep;
};

using Want = std::pair<Address, std::vector<uint8_t>>;  // destination, ICMPv6 message

// Compares messages in order, with send times in the half-open range from_ms to to_ms. A failed
// size check returns from this helper only, and the calling test goes on.
void ExpectSent(const std::vector<Msg>& got, const std::vector<Want>& want, int64_t from_ms,
                int64_t to_ms, const Address& src = kLinkLocal) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].src, src);
    EXPECT_EQ(got[i].dst, want[i].first);
    EXPECT_EQ(got[i].icmp, want[i].second);
    EXPECT_GE(got[i].at_ms, from_ms);
    EXPECT_LT(got[i].at_ms, to_ms);
  }
}

// Fixed to the link-local source, since the checksum covers it. A report from another source has
// to be built by hand, as ReportsWaitForALinkLocalSource does.
std::vector<uint8_t> V2Report(const std::vector<std::pair<uint8_t, Address>>& records) {
  return Icmp(kLinkLocal, kV2Routers, 143, V2ReportBody(records));
}

// With the default robustness of 2, a join is announced at once and once more within 10 s. A
// version 2 leave follows the same pattern, whereas version 1 sends a single done message to all
// routers.
TEST(MLDEngine, WhatEachVersionSendsOnJoinAndLeave) {
  struct Case {
    int version;
    std::vector<Want> join;   // at once, then once more
    std::vector<Want> leave;  // at once
    bool leave_repeats;
  } cases[] = {
      {2,
       {{kV2Routers, V2Report({{4, kG}})}},  // CHANGE_TO_EXCLUDE_MODE
       {{kV2Routers, V2Report({{3, kG}})}},  // CHANGE_TO_INCLUDE_MODE
       true},
      {1,
       {{kG, Icmp(kLinkLocal, kG, 131, V1Body(0, kG))}},
       {{kAllRouters, Icmp(kLinkLocal, kAllRouters, 132, V1Body(0, kG))}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Env e;
    if (c.version == 1) {
      // The setter returns the version that was in force before, which is 2 on a new endpoint.
      EXPECT_EQ(e.ep->SetMLDVersion(1), 2);
    }
    EXPECT_EQ(e.ep->GetMLDVersion(), c.version);
    ASSERT_FALSE(e.ep->JoinGroup(kG));
    const int64_t t = e.NowMs();
    ExpectSent(e.Take(), c.join, t, t + 1);
    e.clock->Advance(10s);
    // The window starts at t + 1 because the first report was already taken. It ends at 10 s, the
    // MaxUnsolicitedReportDelay that mldState::init hands to the engine.
    ExpectSent(e.Take(), c.join, t + 1, t + 10000);
    e.clock->Advance(60s);
    EXPECT_TRUE(e.Take().empty());
    const int64_t l = e.NowMs();
    ASSERT_FALSE(e.ep->LeaveGroup(kG));
    EXPECT_FALSE(e.ep->IsInGroup(kG));
    ExpectSent(e.Take(), c.leave, l, l + 1);
    e.clock->Advance(10s);
    if (c.leave_repeats) {
      // The second leave report is sent although IsInGroup is already false, so the engine must
      // remember a group for a while after it is left.
      ExpectSent(e.Take(), c.leave, l + 1, l + 10000);
    } else {
      EXPECT_TRUE(e.Take().empty());
    }
    // Membership ended with the first leave, so a second one is an error even while version 2 was
    // still repeating its report.
    EXPECT_EQ(e.ep->LeaveGroup(kG), ErrBadLocalAddress);
  }
}

// Joining and leaving still succeed with MLD off, as membership is kept locally; queries of both
// versions get no answer.
TEST(MLDEngine, DisabledSendsNothing) {
  Env e(true, 1500, false);
  ASSERT_FALSE(e.ep->JoinGroup(kG));
  e.Query(V1Body(1000, A("::")));
  e.Query(V2QueryBody(1000, A("::"), 2, 125, {}));
  e.clock->Advance(300s);
  ASSERT_FALSE(e.ep->LeaveGroup(kG));
  EXPECT_TRUE(e.Take().empty());
}

TEST(MLDEngine, QueriesOfEachGenerationAreAnsweredInTheirStyle) {
  const Address any = A("::");
  // Every joined group but ff02::1, which is never reported.
  const std::set<std::string> all = {S(kG), S(kG2), S(kSN1), S(kSN101)};
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    Address dst;
    // Both the time allowed and the decoded form of the query's code. For 0x8000 the mantissa is
    // 0x1000 and the shift is 3, so 4096 * 8 = 32768 ms, where a plain reading of the code gives
    // the same number.
    int64_t max_ms;
    int version;                     // of the answers
    std::set<std::string> answered;  // groups
  } cases[] = {
      {"MLDv1 general query", V1Body(5000, any), kAllNodes, 5000, 1, all},
      {"MLDv1 multicast-address-specific query", V1Body(5000, kG2), kG2, 5000, 1, {S(kG2)}},
      {"MLDv1 query for a group not joined", V1Body(5000, A("ff05::99")), kAllNodes, 5000, 1, {}},
      {"MLDv2 general query", V2QueryBody(10000, any, 2, 125, {}), kAllNodes, 10000, 2, all},
      {"MLDv2 multicast-address-specific query",
       V2QueryBody(10000, kG, 2, 125, {}),
       kG,
       10000,
       2,
       {S(kG)}},
      {"MLDv2 multicast-address-and-source-specific query",
       V2QueryBody(10000, kG, 2, 125, {A("2001:db8::7"), A("2001:db8::8")}),
       kG,
       10000,
       2,
       {S(kG)}},
      {"MLDv2 query with an exponent code", V2QueryBody(0x8000, any, 2, 125, {}), kAllNodes, 32768,
       2, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stack for each case, since a version 1 query would leave the endpoint in version 1
    // mode for the cases after it.
    Env e;
    ASSERT_FALSE(e.ep->JoinGroup(kG));
    ASSERT_FALSE(e.ep->JoinGroup(kG2));
    // Lets the repeats of the join reports go out first, or they would be counted as answers.
    e.clock->Advance(20s);
    e.Take();
    const int64_t t = e.NowMs();
    e.Query(c.body, c.dst);
    e.clock->Advance(std::chrono::milliseconds(c.max_ms));
    auto got = e.Take();
    e.clock->Advance(60s);
    EXPECT_TRUE(e.Take().empty()) << "one answer per query";
    std::set<std::string> groups;
    for (const Msg& m : got) {
      EXPECT_GE(m.at_ms, t);
      // The delay is random but strictly below the maximum, so advancing by exactly max_ms is
      // enough to collect every answer.
      EXPECT_LT(m.at_ms, t + c.max_ms);
      EXPECT_EQ(m.src, kLinkLocal);
      if (c.version == 1) {
        ASSERT_EQ(m.icmp.size(), 24u);
        EXPECT_EQ(m.icmp[0], 131);
        const Address g = AddrFrom16Slice(std::span(m.icmp).subspan(8, 16));
        EXPECT_EQ(m.dst, g) << "a version 1 report goes to its group";
        EXPECT_EQ(m.icmp, Icmp(kLinkLocal, g, 131, V1Body(0, g)));
        EXPECT_EQ(m.at_ms, got[0].at_ms) << "one delay for all groups";
        groups.insert(S(g));
      } else {
        EXPECT_EQ(m.dst, kV2Routers);
        for (const auto& [type, g] : Records(m.icmp)) {
          EXPECT_EQ(type, 2) << "MODE_IS_EXCLUDE";
          groups.insert(g);
        }
      }
    }
    if (c.version == 2) {
      // No report at all would pass this check; the comparison of groups below is what catches a
      // missing answer.
      EXPECT_LE(got.size(), 1u) << "one report holds every record";
    }
    // Equality also proves that nothing extra was reported, such as the all-nodes group or a group
    // the query did not ask about.
    EXPECT_EQ(groups, c.answered);
  }
}

TEST(MLDEngine, V1CompatibilityFollowsTheQueriersRobustnessAndInterval) {
  Env e;
  // QRV 3, QQIC 0x80 (128 s): a join repeats three times, and after an MLDv1 query the node
  // answers in version 1 for 3 x 128 s = 384 s.
  e.Query(V2QueryBody(10, A("::"), 3, 0x80, {}));
  // The query allows 10 ms for its answer, so one second is ample to get it out of the way before
  // the join.
  e.clock->Advance(1s);
  e.Take();
  ASSERT_FALSE(e.ep->JoinGroup(kG));
  e.clock->Advance(30s);
  auto got = Env::About(e.Take(), kG);
  // One report at once and two repeats, following the 3 learned from the query instead of the
  // default 2.
  ASSERT_EQ(got.size(), 3u);
  for (const Msg& m : got) EXPECT_EQ(m.icmp, V2Report({{4, kG}}));
  const int64_t t = e.NowMs();
  // Starts the version 1 period at t, so the switch back is due at t + 384 s. The query names only
  // kG, which keeps other groups quiet.
  e.Query(V1Body(10, kG), kG);
  e.clock->Advance(1s);
  ASSERT_EQ(Env::About(e.Take(), kG).size(), 1u);
  // One second has already passed since t, so the step is computed from the current time to land
  // exactly on t + 383 s.
  e.clock->Advance(std::chrono::milliseconds(t + 383000 - e.NowMs()));
  e.Query(V2QueryBody(10, kG, 0, 0, {}), kG);
  e.clock->Advance(1s);
  got = Env::About(e.Take(), kG);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].icmp[0], 131) << "still version 1 at 383 s";
  e.clock->Advance(1s);
  // Now at t + 385 s: the last query came at 383 s, and two steps of one second followed. The
  // version 2 query at 383 s therefore neither ended the period early nor extended it.
  e.Query(V2QueryBody(10, kG, 0, 0, {}), kG);
  e.clock->Advance(1s);
  got = Env::About(e.Take(), kG);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].icmp, V2Report({{2, kG}})) << "version 2 again after 384 s";
}

TEST(MLDEngine, ReceivedMessagesAreValidated) {
  // Both builders compute the checksum for the source they are given, so a case with an unusual
  // source, hop limit or alert is refused for that reason and not for a bad sum.
  const auto query = [](const Address& src, uint8_t hop, int alert) {
    return Ip6(src, kG, Icmp(src, kG, 130, V1Body(5000, kG)), hop, alert);
  };
  const auto report = [](const Address& src, uint8_t hop, int alert) {
    return Ip6(src, kG, Icmp(src, kG, 131, V1Body(0, kG)), hop, alert);
  };
  auto bad_sum = query(kRouter, 1, 0);
  bad_sum.back() ^= 1;
  const Address global = A("fd07:b51a:cc66:f0::9");
  struct Case {
    const char* name;
    std::vector<uint8_t> query;
    std::vector<uint8_t> report;  // another node's, after the query (empty: none)
    bool answered;
  } cases[] = {
      {"valid", query(kRouter, 1, 0), {}, true},
      {"no router alert", query(kRouter, 1, -1), {}, false},
      {"a router alert that is not MLD's", query(kRouter, 1, 1), {}, false},
      {"hop limit 2", query(kRouter, 2, 0), {}, false},
      {"global source", query(global, 1, 0), {}, false},
      {"bad checksum", bad_sum, {}, false},
      {"MLDv2 query claiming 3 sources with 2",
       Ip6(kRouter, kG,
           Icmp(kRouter, kG, 130, V2QueryBody(5000, kG, 2, 125, {global, kRouter}, 3))),
       {},
       false},
      {"another node's report suppresses", query(kRouter, 1, 0), report(kNeighbour, 1, 0), false},
      {"a report from a global source does not", query(kRouter, 1, 0), report(global, 1, 0), true},
      {"a report without router alert does not", query(kRouter, 1, 0), report(kNeighbour, 1, -1),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    // In version 1 another node's report cancels a pending answer, which the last three cases
    // depend on.
    EXPECT_EQ(e.ep->SetMLDVersion(1), 2);
    ASSERT_FALSE(e.ep->JoinGroup(kG));
    e.clock->Advance(20s);
    e.Take();
    e.Inject(c.query);
    // The clock does not move between the two injections, so the answer to the query is still
    // pending when the report arrives.
    if (!c.report.empty()) e.Inject(c.report);
    e.clock->Advance(10s);
    EXPECT_EQ(Env::About(e.Take(), kG).size(), c.answered ? 1u : 0u);
    // A node that did not send the last report owes no done message.
    ASSERT_FALSE(e.ep->LeaveGroup(kG));
    // The condition groups as (report empty or answered) ? 1 : 0. In the cases with a rejected
    // query the node's own join reports were the last ones, so it still owes a done message; only
    // the neighbour's accepted report takes that duty away.
    EXPECT_EQ(Env::About(e.Take(), kG).size(), c.report.empty() || c.answered ? 1u : 0u);
  }
}

TEST(MLDEngine, ReportsWaitForALinkLocalSource) {
  Env e(false);
  ASSERT_FALSE(e.ep->JoinGroup(kG));
  auto got = Env::About(e.Take(), kG);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].src, A("::")) << "sent from the unspecified address";
  // Built by hand because the checksum covers the unspecified source.
  EXPECT_EQ(got[0].icmp, Icmp(A("::"), kV2Routers, 143, V2ReportBody({{4, kG}})));
  e.clock->Advance(20s);
  EXPECT_TRUE(Env::About(e.Take(), kG).empty()) << "nothing sent with a source counts";
  // Gaining the address sends the owed reports at once, without a timer, as the window of one
  // millisecond below shows.
  ASSERT_FALSE(e.s->AddProtocolAddress(1, {ProtocolNumber, {kLinkLocal, 64}}));
  const int64_t t = e.NowMs();
  // The comparison is byte for byte, so this first report holds a record for kG alone; About
  // removes the reports for other groups.
  ExpectSent(Env::About(e.Take(), kG), {{kV2Routers, V2Report({{4, kG}})}}, t, t + 1);
  e.clock->Advance(10s);
  // The repeat is one report for every group still owed a transmission.
  got = Env::About(e.Take(), kG);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].src, kLinkLocal);
  EXPECT_GT(got[0].at_ms, t);
  EXPECT_LT(got[0].at_ms, t + 10000);
  const auto recs = Records(got[0].icmp);
  // Searches instead of comparing the whole message, as the shared repeat may carry records for
  // the solicited-node groups too.
  EXPECT_NE(std::find(recs.begin(), recs.end(), Record{4, S(kG)}), recs.end());
  e.clock->Advance(60s);
  // The early report from the unspecified address was not counted: writePacketInner returned false
  // for it, and two more followed once a source existed.
  EXPECT_TRUE(Env::About(e.Take(), kG).empty()) << "robustness 2: two reports with a source";
}

TEST(MLDEngine, InterfaceDownAndUpReannounces) {
  Env e;
  ASSERT_FALSE(e.ep->JoinGroup(kG));
  e.clock->Advance(20s);
  e.Take();
  ASSERT_FALSE(e.s->DisableNIC(1));
  auto got = e.Take();
  // Going down sends one report that withdraws every group together, and the quiet minute below
  // shows that it is not repeated.
  ASSERT_EQ(got.size(), 1u);
  auto recs = Records(got[0].icmp);
  // Sets are compared because the order of records within the report is not fixed by this test.
  EXPECT_EQ(std::set(recs.begin(), recs.end()),
            (std::set<Record>{{3, S(kG)}, {3, S(kSN1)}, {3, S(kSN101)}}));
  e.clock->Advance(60s);
  EXPECT_TRUE(e.Take().empty());
  // Only the announcements stop while the interface is down; the membership itself stays, which is
  // why coming up can announce the group again without a new join.
  EXPECT_TRUE(e.ep->IsInGroup(kG));
  ASSERT_FALSE(e.s->EnableNIC(1));
  e.clock->RunDue();
  got = Env::About(e.Take(), kG);
  ASSERT_GE(got.size(), 1u);
  bool rejoined = false;
  // Looks at the first message about kG and accepts further records in it. Type 4 matters: the
  // group is announced as a new join, not as a current state.
  for (const auto& r : Records(got[0].icmp)) rejoined |= r == Record{4, S(kG)};
  EXPECT_TRUE(rejoined);
}

TEST(MLDEngine, V2ReportsAreCutToTheLink) {
  struct Case {
    uint32_t link_mtu;
    size_t groups;  // joined besides the two solicited-node groups
    // Counts include the two solicited-node groups, so 100 joined groups make 102 records: 72 + 30
    // at 1500 and 61 + 41 at 1280. Full reports come first and the remainder last.
    std::vector<size_t> per_report;
  } cases[] = {
      // 1460 bytes of payload less the 8-byte hop-by-hop header and the 8 bytes of ICMPv6 and
      // report header: 1444 bytes, 72 records of 20 bytes.
      {1500, 100, {72, 30}},
      {1280, 100, {61, 41}},  // 1240 - 16 = 1224 bytes: 61 records
      {1200, 10, {}},         // below the IPv6 minimum the endpoint's MTU is 0: nothing fits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link_mtu);
    Env e(true, c.link_mtu);
    for (size_t i = 0; i < c.groups; i++) {
      std::array<uint8_t, 16> g{0xff, 0x05};
      g[14] = 1;
      g[15] = static_cast<uint8_t>(i);
      ASSERT_FALSE(e.ep->JoinGroup(AddrFrom16(g)));
    }
    e.clock->Advance(20s);
    e.Take();
    // A general query asks for every group in one answer, which is what makes the builder split
    // its records. Joins made one by one would not test the limit.
    e.Query(V2QueryBody(100, A("::"), 2, 125, {}));
    e.clock->Advance(1s);
    auto got = e.Take();
    // For the 1200-byte link nothing is expected: with an endpoint MTU of 0, Send finds a room of
    // -16 and returns before writing a packet.
    ASSERT_EQ(got.size(), c.per_report.size());
    for (size_t i = 0; i < got.size(); i++) {
      // The full 1500 case shows the margin: 40 + 8 + 8 + 72 * 20 = 1496 bytes, and one more
      // record would make 1516.
      EXPECT_LE(got[i].total, c.link_mtu);
      EXPECT_EQ(Records(got[i].icmp).size(), c.per_report[i]);
    }
  }
}

}  // namespace
}  // namespace pkg::tcpip::network::ipv6
