// IGMP on the fake clock, through the IPv4 endpoint: what each version sends when (joins,
// leaves, answers to every kind of query), the bytes of each message, the compatibility modes
// and their timers, and which received messages count.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/stack/testutil/recording_link.h"

namespace pkg::tcpip::network::ipv4 {
namespace {

using namespace std::chrono_literals;
using stack::PacketBuffer;
using stack::testutil::RecordingLink;

Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return AddrFrom4({a, b, c, d}); }

// The stack's own address. Env gives it a 24-bit prefix, so the neighbour and the router below are
// on its subnet.
const Address kStack = V4(198, 19, 248, 1);
const Address kNeighbour = V4(198, 19, 248, 2);
const Address kRouter = V4(198, 19, 248, 9);
// Not on the stack's subnet: reports from here fail the source check, while queries pass.
const Address kOutside = V4(203, 0, 113, 9);
const Address kG1 = V4(239, 1, 2, 3);
const Address kG2 = V4(239, 4, 5, 6);
const Address kAllSystems = V4(224, 0, 0, 1);
const Address kAllRouters = V4(224, 0, 0, 2);
const Address kV3Routers = V4(224, 0, 0, 22);

// One IGMP message the stack wrote, with what its IPv4 header said.
struct Msg {
  // Fake clock time, cut down to whole milliseconds.
  int64_t at_ms;
  Address src, dst;
  uint8_t ttl;
  bool router_alert;
  size_t total;  // IP packet length
  std::vector<uint8_t> igmp;
};

// The IGMP messages among the packets the stack wrote, with the time of each.
std::vector<Msg> IGMPMessages(const std::vector<stack::testutil::RecordedPacket>& pkts) {
  std::vector<Msg> out;
  for (const auto& r : pkts) {
    const std::vector<uint8_t>& b = r.bytes;
    if (b.size() < 20 || b[9] != 2) continue;  // IGMP only
    // The low four bits of byte 0 count 4-byte words: 0x46 gives 6 x 4 = 24 bytes, a header with
    // the router alert.
    const size_t hl = (b[0] & 0xf) * 4u;
    EXPECT_EQ(checksum::Checksum(std::span(b).first(hl), 0), 0xffff) << "IP header checksum";
    // The header length is compared before the option bytes are read, so a bare 20-byte header is
    // never read past its end.
    out.push_back({r.at.Nanoseconds() / 1000000, AddrFrom4Slice(std::span(b).subspan(12, 4)),
                   AddrFrom4Slice(std::span(b).subspan(16, 4)), b[8],
                   hl == 24 && b[20] == 148 && b[21] == 4 && b[22] == 0 && b[23] == 0, b.size(),
                   std::vector<uint8_t>(b.begin() + static_cast<long>(hl), b.end())});
  }
  return out;
}

// The field is cleared before summing, so this works on a fresh message as well as on one that
// already has a checksum.
void PutChecksum(std::vector<uint8_t>& m) {
  m[2] = m[3] = 0;
  const uint16_t sum = static_cast<uint16_t>(~checksum::Checksum(m, 0));
  m[2] = static_cast<uint8_t>(sum >> 8);
  m[3] = static_cast<uint8_t>(sum);
}

// An 8-byte version 1/2 message.
std::vector<uint8_t> V12(uint8_t type, uint8_t max_resp, const Address& group) {
  std::vector<uint8_t> m = {type, max_resp, 0, 0};
  for (uint8_t b : group.AsSlice()) m.push_back(b);
  PutChecksum(m);
  return m;
}

// A version 3 query.
std::vector<uint8_t> V3Query(uint8_t code, const Address& group, uint8_t qrv, uint8_t qqic,
                             const std::vector<Address>& sources, int claimed = -1) {
  std::vector<uint8_t> m = {0x11, code, 0, 0};
  for (uint8_t b : group.AsSlice()) m.push_back(b);
  // A claimed count replaces the real one without touching the source list. The checksum is still
  // taken over the result, so such a query can only be refused for its count.
  const int n = claimed >= 0 ? claimed : static_cast<int>(sources.size());
  m.insert(m.end(), {qrv, qqic, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  for (const Address& s : sources)
    for (uint8_t b : s.AsSlice()) m.push_back(b);
  PutChecksum(m);
  return m;
}

// A version 3 report of records without sources, as the stack writes it.
std::vector<uint8_t> V3Report(const std::vector<std::pair<uint8_t, Address>>& records) {
  std::vector<uint8_t> m = {0x22,
                            0,
                            0,
                            0,
                            0,
                            0,
                            static_cast<uint8_t>(records.size() >> 8),
                            static_cast<uint8_t>(records.size())};
  for (const auto& [type, g] : records) {
    // The three zeros are the auxiliary length and the two bytes of the source count.
    m.insert(m.end(), {type, 0, 0, 0});
    for (uint8_t b : g.AsSlice()) m.push_back(b);
  }
  PutChecksum(m);
  return m;
}

using Record = std::pair<uint8_t, std::string>;  // record type, group in text

// The records of a version 3 report, in order.
std::vector<Record> Records(const std::vector<uint8_t>& m) {
  std::vector<Record> out;
  if (m.size() < 8 || m[0] != 0x22) return out;
  const size_t n = static_cast<size_t>(m[6] << 8 | m[7]);
  // Bounded by the length as well as by the count, so a report that claims too many records yields
  // fewer here and fails the size comparisons in the tests.
  for (size_t i = 0; i < n && 8 + i * 8 + 8 <= m.size(); i++) {
    out.emplace_back(m[8 + i * 8], AddrFrom4Slice(std::span(m).subspan(8 + i * 8 + 4, 4)).String());
  }
  return out;
}

// An IPv4 packet carrying an IGMP message, with the router alert unless told otherwise.
std::vector<uint8_t> Ip(const Address& src, const Address& dst, const std::vector<uint8_t>& igmp,
                        uint8_t ttl = 1, bool router_alert = true) {
  const size_t hl = router_alert ? 24 : 20;
  std::vector<uint8_t> b(hl + igmp.size(), 0);
  // Version 4 in the high half and the header length in words in the low half: 0x46 with the
  // router alert, 0x45 without.
  b[0] = static_cast<uint8_t>(0x40 | hl / 4);
  b[2] = static_cast<uint8_t>(b.size() >> 8);
  b[3] = static_cast<uint8_t>(b.size());
  b[8] = ttl;
  b[9] = 2;
  std::copy_n(src.AsSlice().data(), 4, &b[12]);
  std::copy_n(dst.AsSlice().data(), 4, &b[16]);
  // The two value bytes of the option stay 0 from the fill.
  if (router_alert) b[20] = 148, b[21] = 4;
  std::copy(igmp.begin(), igmp.end(), b.begin() + static_cast<long>(hl));
  // Covers the header alone, since the IGMP message carries its own checksum. Bytes 10 and 11 are
  // still 0 at this point.
  const uint16_t sum = static_cast<uint16_t>(~checksum::Checksum(std::span(b).first(hl), 0));
  b[10] = static_cast<uint8_t>(sum >> 8);
  b[11] = static_cast<uint8_t>(sum);
  return b;
}

// A stack with IGMP on and one NIC over the capture link.
struct Env {
  // With address false the NIC starts without a source address, mtu is that of the link, and
  // enabled false gives the protocol's IGMP-off state.
  explicit Env(bool address = true, uint32_t mtu = 1500, bool enabled = true) {
    clock = std::make_shared<FakeClock>();
    stack::Options o;
    o.NetworkProtocols = {NewProtocolWithOptions({.IGMP = {.Enabled = enabled}})};
    o.Clock = clock;
    s = stack::Stack::New(std::move(o));
    // The link gets a bare pointer to the clock, which is why clock is declared before link below:
    // members are destroyed in reverse order, so the clock goes last.
    link = std::make_shared<RecordingLink>(RecordingLink::Options{.clock = clock.get()});
    link->mtu = mtu;
    EXPECT_FALSE(s->CreateNIC(1, link));
    if (address) {
      EXPECT_FALSE(s->AddProtocolAddress(1, {ProtocolNumber, {kStack, 24}}));
    }
    // The concrete type is needed to call the IGMP version methods and the group methods directly.
    ep = std::dynamic_pointer_cast<endpoint>(s->GetNIC(1)->GetNetworkEndpoint(ProtocolNumber));
    // Throws away whatever was written during setup, so that a test sees its own traffic alone.
    link->Take();
  }
  ~Env() { s->Close(); }

  // Takes a packet in at the link, so it passes through the IPv4 input path before it reaches
  // IGMP. The reference created here is dropped after delivery.
  void Inject(const std::vector<uint8_t>& b) {
    PacketBuffer* p = stack::NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(b)});
    link->dispatcher->DeliverNetworkPacket(ProtocolNumber, p);
    p->DecRef();
  }
  // Sent by the on-link router with TTL 1 and the router alert, so a query goes through unless its
  // own bytes are wrong.
  void Query(const std::vector<uint8_t>& igmp, const Address& dst = kAllSystems) {
    Inject(Ip(kRouter, dst, igmp));
  }
  int64_t NowMs() { return clock->NowMonotonic().Nanoseconds() / 1000000; }
  // Every message the stack wrote must be an IGMP message in the form every IGMP packet takes.
  std::vector<Msg> Take() {
    auto v = IGMPMessages(link->TakeRecords());
    // Checked on each Take, so the tests below need to compare only destination, body and time.
    // The source must be kStack, which means a message sent without an address would fail here
    // too.
    for (const Msg& m : v) {
      EXPECT_EQ(m.ttl, 1);
      EXPECT_TRUE(m.router_alert);
      EXPECT_EQ(m.src, kStack);
      EXPECT_EQ(checksum::Checksum(m.igmp, 0), 0xffff) << "IGMP checksum";
    }
    return v;
  }

  std::shared_ptr<FakeClock> clock;
  std::unique_ptr<stack::Stack> s;
  std::shared_ptr<RecordingLink> link;
  std::shared_ptr<endpoint> ep;
};

// Expects exactly the messages `want` (destination, bytes), each sent in [from_ms, to_ms).
void ExpectSent(const std::vector<Msg>& got,
                const std::vector<std::pair<Address, std::vector<uint8_t>>>& want, int64_t from_ms,
                int64_t to_ms) {
  // Stops before the loop can index past the end of want. The assertion leaves this helper, not
  // the test that called it.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].dst, want[i].first);
    EXPECT_EQ(got[i].igmp, want[i].second);
    EXPECT_GE(got[i].at_ms, from_ms);
    // The upper bound is excluded, so a range of t to t + 1 means the very millisecond t.
    EXPECT_LT(got[i].at_ms, to_ms);
  }
}

// Runs one join and one leave through each version and checks the immediate message, its repeat
// and the silence after it.
TEST(IGMP, WhatEachVersionSendsOnJoinAndLeave) {
  struct Case {
    int version;
    std::vector<std::pair<Address, std::vector<uint8_t>>> join;   // at once, then once more
    std::vector<std::pair<Address, std::vector<uint8_t>>> leave;  // at once
    bool leave_repeats;
  } cases[] = {
      {3,
       {{kV3Routers, V3Report({{4, kG1}})}},  // CHANGE_TO_EXCLUDE_MODE
       {{kV3Routers, V3Report({{3, kG1}})}},  // CHANGE_TO_INCLUDE_MODE
       true},
      {2, {{kG1, V12(0x16, 0, kG1)}}, {{kAllRouters, V12(0x17, 0, kG1)}}, false},
      {1, {{kG1, V12(0x12, 0, kG1)}}, {}, false},  // IGMPv1 has no leave message
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Env e;
    // Version 3 is the default, so that case runs without setting anything and thereby checks the
    // default. The setter returns the previous version, hence the 3.
    if (c.version != 3) {
      EXPECT_EQ(e.ep->SetIGMPVersion(c.version), 3);
    }
    EXPECT_EQ(e.ep->GetIGMPVersion(), c.version);
    ASSERT_FALSE(e.ep->JoinGroup(kG1));
    ExpectSent(e.Take(), c.join, 0, 1);
    e.clock->Advance(10s);
    ExpectSent(e.Take(), c.join, 1, 10000);  // the repeat, a random delay below 10 s later
    // A minute of silence shows that a join is announced twice and no more.
    e.clock->Advance(60s);
    EXPECT_TRUE(e.Take().empty());
    EXPECT_TRUE(e.ep->IsInGroup(kG1));
    const int64_t t = e.NowMs();
    ASSERT_FALSE(e.ep->LeaveGroup(kG1));
    EXPECT_FALSE(e.ep->IsInGroup(kG1)) << "not joined from the last leave on";
    ExpectSent(e.Take(), c.leave, t, t + 1);
    e.clock->Advance(10s);
    // Version 3 repeats a leave like any other state change; the version 2 leave goes out once.
    if (c.leave_repeats) {
      ExpectSent(e.Take(), c.leave, t + 1, t + 10000);
    } else {
      EXPECT_TRUE(e.Take().empty());
    }
    e.clock->Advance(60s);
    EXPECT_TRUE(e.Take().empty());
    EXPECT_EQ(e.ep->LeaveGroup(kG1), ErrBadLocalAddress);
  }
}

// Memberships are counted: the second join and the first leave change the count and send nothing.
TEST(IGMP, TwoJoinsNeedTwoLeaves) {
  Env e;
  // The setter returns the version it replaced, here 3, so the result is not 0.
  ASSERT_FALSE(e.ep->SetIGMPVersion(2) == 0);
  ASSERT_FALSE(e.ep->JoinGroup(kG1));
  ASSERT_FALSE(e.ep->JoinGroup(kG1));
  // Long enough for the first report and its repeat, which comes less than 10 s later.
  e.clock->Advance(20s);
  EXPECT_EQ(e.Take().size(), 2u) << "one join's reports only";
  ASSERT_FALSE(e.ep->LeaveGroup(kG1));
  EXPECT_TRUE(e.Take().empty());
  EXPECT_TRUE(e.ep->IsInGroup(kG1));
  ASSERT_FALSE(e.ep->LeaveGroup(kG1));
  // The clock has moved 20 s in total, so the leave must go out in that same millisecond.
  ExpectSent(e.Take(), {{kAllRouters, V12(0x17, 0, kG1)}}, 20000, 20001);
}

// With IGMP off, joins and leaves still keep the membership count, while queries cause neither
// answers nor a mode change.
TEST(IGMP, DisabledCountsOnlyAndValidatesNothingIntoState) {
  Env e(true, 1500, false);
  ASSERT_FALSE(e.ep->JoinGroup(kG1));
  e.Query(V12(0x11, 100, V4(0, 0, 0, 0)));
  // The zero response time makes this an IGMPv1 query, the one kind that could start the 400 s
  // timer.
  e.Query(V12(0x11, 0, V4(0, 0, 0, 0)));
  // Longer than the 400 s version 1 period, so anything wrongly scheduled would have fired by now.
  e.clock->Advance(500s);
  EXPECT_TRUE(e.Take().empty());
  EXPECT_EQ(e.ep->GetIGMPVersion(), 3) << "an IGMPv1 query while off changes no mode";
  EXPECT_TRUE(e.ep->IsInGroup(kG1));
  ASSERT_FALSE(e.ep->LeaveGroup(kG1));
  EXPECT_TRUE(e.Take().empty());
  // Neither a report delay nor the version 1 timer may have been left behind.
  EXPECT_EQ(e.clock->PendingTimers(), 0u);
}

// After an IGMPv2 (or v1) query the host answers in the old style for robustness x interval.
TEST(IGMP, QueriesOfEachGenerationAreAnsweredInTheirStyle) {
  // The group field of a general query, which asks about all memberships at once.
  const Address any = V4(0, 0, 0, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> query;
    Address dst;
    // Follows from the code in the query: 50 is 5 s, 100 is 10 s, and the long code 0x80 is 16 <<
    // 3 = 128 tenths, 12.8 s. An IGMPv1 query gets the fixed 10 s.
    int64_t max_ms;  // answers are due before this delay
    // Expected answers as (destination, bytes); v3 answers compared by record set.
    std::vector<std::pair<Address, std::vector<uint8_t>>> v12;
    // Type 2 states the current filter, exclude mode with no sources, which is how a plain join
    // looks in an answer.
    std::set<Record> v3_records;
  } cases[] = {
      {"IGMPv1 general query",
       V12(0x11, 0, any),
       kAllSystems,
       10000,
       {{kG1, V12(0x12, 0, kG1)}, {kG2, V12(0x12, 0, kG2)}},
       {}},
      {"IGMPv2 general query",
       V12(0x11, 50, any),
       kAllSystems,
       5000,
       {{kG1, V12(0x16, 0, kG1)}, {kG2, V12(0x16, 0, kG2)}},
       {}},
      {"IGMPv2 group-specific query",
       V12(0x11, 50, kG2),
       kG2,
       5000,
       {{kG2, V12(0x16, 0, kG2)}},
       {}},
      {"IGMPv2 query for a group not joined",
       V12(0x11, 50, V4(239, 9, 9, 9)),
       kAllSystems,
       5000,
       {},
       {}},
      {"IGMPv3 general query",
       V3Query(100, any, 2, 125, {}),
       kAllSystems,
       10000,
       {},
       {{2, kG1.String()}, {2, kG2.String()}}},
      {"IGMPv3 group-specific query",
       V3Query(100, kG2, 2, 125, {}),
       kG2,
       10000,
       {},
       {{2, kG2.String()}}},
      {"IGMPv3 group-and-source-specific query",
       V3Query(100, kG1, 2, 125, {V4(192, 0, 2, 7), V4(192, 0, 2, 8)}),
       kG1,
       10000,
       {},
       {{2, kG1.String()}}},
      {"IGMPv3 query with a long code",
       V3Query(0x80, any, 2, 125, {}),
       kAllSystems,
       12800,
       {},
       {{2, kG1.String()}, {2, kG2.String()}}},
  };
  // Each case gets a fresh stack, because an older query switches the host to the old style and
  // would affect the cases after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    ASSERT_FALSE(e.ep->JoinGroup(kG1));
    ASSERT_FALSE(e.ep->JoinGroup(kG2));
    e.clock->Advance(20s);  // the unsolicited reports are done
    e.Take();
    const int64_t t = e.NowMs();
    e.Query(c.query, c.dst);
    // Moves exactly to the end of the allowed delay, so an answer that comes later is missing from
    // got and turns up in the silence check.
    e.clock->Advance(std::chrono::milliseconds(c.max_ms));
    auto got = e.Take();
    e.clock->Advance(60s);
    EXPECT_TRUE(e.Take().empty()) << "one answer per query";
    // Version 3 puts all groups into one report, sent to the version 3 routers and not to the
    // groups.
    if (!c.v3_records.empty()) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].dst, kV3Routers);
      auto recs = Records(got[0].igmp);
      // Compared as a set because the order of the records is not fixed. The size check after it
      // catches a duplicate that the set would hide.
      EXPECT_EQ(std::set(recs.begin(), recs.end()), c.v3_records);
      EXPECT_EQ(recs.size(), c.v3_records.size());
      EXPECT_GE(got[0].at_ms, t);
      EXPECT_LT(got[0].at_ms, t + c.max_ms);
      continue;
    }
    ASSERT_EQ(got.size(), c.v12.size());
    // The order of the two reports is not fixed either. Sorting by destination text puts kG1
    // before kG2, as in the table; the query for a group not joined leaves both lists empty.
    std::sort(got.begin(), got.end(),
              [](const Msg& a, const Msg& b) { return a.dst.String() < b.dst.String(); });
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].dst, c.v12[i].first);
      EXPECT_EQ(got[i].igmp, c.v12[i].second);
      EXPECT_GE(got[i].at_ms, t);
      EXPECT_LT(got[i].at_ms, t + c.max_ms);
      // A general query gives every group the same delay.
      EXPECT_EQ(got[i].at_ms, got[0].at_ms);
    }
  }
}

// Follows the version 1 period from the query that starts it to just past its end, with the report
// type showing the mode.
TEST(IGMP, V1RouterPresentTimerAndCompatibility) {
  Env e;
  ASSERT_FALSE(e.ep->JoinGroup(kG1));
  e.clock->Advance(20s);
  e.Take();
  // The 400 s run from here, the time of the IGMPv1 query.
  const int64_t t0 = e.NowMs();
  e.Query(V12(0x11, 0, V4(0, 0, 0, 0)));  // IGMPv1: maximum response time 0 means 10 s
  e.clock->Advance(10s);
  ExpectSent(e.Take(), {{kG1, V12(0x12, 0, kG1)}}, t0, t0 + 10000);
  EXPECT_EQ(e.ep->GetIGMPVersion(), 3) << "compatibility is not a version the user set";
  // 399 s after the IGMPv1 query a router is still taken to be present: version 1 reports.
  e.clock->Advance(std::chrono::milliseconds(t0 + 399000 - e.NowMs()));
  // A response time of 10 tenths makes this a version 2 query. It does not restart the version 1
  // period, and its answer is due within 1 s, before the 400 s are up.
  e.Query(V12(0x11, 10, V4(0, 0, 0, 0)));
  e.clock->Advance(1s);
  auto got = e.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].igmp, V12(0x12, 0, kG1));
  // From 400 s on, version 2 reports again.
  e.clock->Advance(1s);
  // Sent at t0 + 401 s, when the job has put the mode back to v2v3.
  e.Query(V12(0x11, 10, V4(0, 0, 0, 0)));
  e.clock->Advance(1s);
  got = e.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].igmp, V12(0x16, 0, kG1));
  // This host sent the last version 2 report: its leave is announced.
  ASSERT_FALSE(e.ep->LeaveGroup(kG1));
  ExpectSent(e.Take(), {{kAllRouters, V12(0x17, 0, kG1)}}, e.NowMs(), e.NowMs() + 1);
}

// In compatibility mode SendLeave writes nothing, as an IGMPv1 router would not understand a
// leave.
TEST(IGMP, LeavingWhileAnIGMPv1RouterIsPresentSendsNothing) {
  Env e;
  ASSERT_FALSE(e.ep->JoinGroup(kG1));
  e.clock->Advance(20s);
  e.Query(V12(0x11, 0, V4(0, 0, 0, 0)));
  e.clock->Advance(10s);
  e.Take();
  ASSERT_FALSE(e.ep->LeaveGroup(kG1));
  // Covers a leave that was merely delayed, not just one sent at once.
  e.clock->Advance(20s);
  EXPECT_TRUE(e.Take().empty());
}

TEST(IGMP, V3QueryRobustnessAndIntervalTakeEffect) {
  Env e;
  // QRV 3 and QQIC 130 (144 s): later state changes repeat three times, and an IGMPv2 query
  // keeps the host in the old style for 3 x 144 s = 432 s.
  e.Query(V3Query(10, V4(0, 0, 0, 0), 3, 130, {}));
  // Code 10 is a response time of 1 s, so an answer would be out by now.
  e.clock->Advance(1s);
  EXPECT_TRUE(e.Take().empty()) << "nothing joined: the answer has no record and is not sent";
  ASSERT_FALSE(e.ep->JoinGroup(kG1));
  // Three transmissions have two gaps of less than 10 s each, so 30 s shows all of them and would
  // show a fourth.
  e.clock->Advance(30s);
  auto got = e.Take();
  ASSERT_EQ(got.size(), 3u);
  for (const Msg& m : got) EXPECT_EQ(m.igmp, V3Report({{4, kG1}}));
  const int64_t t = e.NowMs();
  // A version 2 query, which starts the 432 s in the old style at time t.
  e.Query(V12(0x11, 10, V4(0, 0, 0, 0)));
  e.clock->Advance(1s);
  e.Take();
  // The clock stands at t + 1 s, so this moves it 430 s, to one second before the period ends.
  e.clock->Advance(std::chrono::milliseconds(t + 431000 - e.NowMs()));
  // A version 3 query is still answered with a version 2 report here. Its robustness and interval
  // are both 0, and the period already running keeps its length.
  e.Query(V3Query(10, V4(0, 0, 0, 0), 0, 0, {}));
  e.clock->Advance(1s);
  got = e.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].igmp, V12(0x16, 0, kG1)) << "still the old style at 431 s";
  e.clock->Advance(1s);
  // Sent at t + 432 s, the first moment at which the host is back in version 3.
  e.Query(V3Query(10, V4(0, 0, 0, 0), 0, 0, {}));
  e.clock->Advance(1s);
  got = e.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].igmp, V3Report({{2, kG1}})) << "back to version 3 after 432 s";
}

// Each case injects a query and perhaps another host's report, then looks at two outcomes: whether
// the host answers, and whether it later sends a leave.
TEST(IGMP, ReceivedMessagesAreValidated) {
  std::vector<uint8_t> query = V12(0x11, 100, kG1);
  std::vector<uint8_t> bad_sum = query;
  // Flips one bit of the stored checksum and leaves the rest of the message intact.
  bad_sum[2] ^= 0x10;
  // One byte short of the smallest IGMP message, so it must be dropped before its fields are read.
  std::vector<uint8_t> short_query(query.begin(), query.begin() + 7);
  struct Case {
    const char* name;
    std::vector<uint8_t> query;   // an IP packet
    std::vector<uint8_t> report;  // another host's report after it (empty: none)
    bool answered;
  } cases[] = {
      {"valid query", Ip(kRouter, kG1, query), {}, true},
      {"query from outside the subnets", Ip(kOutside, kG1, query), {}, true},
      {"query without router alert", Ip(kRouter, kG1, query, 1, false), {}, false},
      {"query with TTL 2", Ip(kRouter, kG1, query, 2), {}, false},
      {"query with a bad checksum", Ip(kRouter, kG1, bad_sum), {}, false},
      {"query of 7 bytes", Ip(kRouter, kG1, short_query), {}, false},
      {"version 3 query claiming 3 sources with 2",
       Ip(kRouter, kG1, V3Query(100, kG1, 2, 125, {kRouter, kOutside}, 3)),
       {},
       false},
      {"another host's version 2 report suppresses", Ip(kRouter, kG1, query),
       Ip(kNeighbour, kG1, V12(0x16, 0, kG1)), false},
      {"another host's version 1 report suppresses", Ip(kRouter, kG1, query),
       Ip(kNeighbour, kG1, V12(0x12, 0, kG1)), false},
      {"a report from outside the subnets does not", Ip(kRouter, kG1, query),
       Ip(kOutside, kG1, V12(0x16, 0, kG1)), true},
      {"a report without router alert does not", Ip(kRouter, kG1, query),
       Ip(kNeighbour, kG1, V12(0x16, 0, kG1), 1, false), true},
      {"a report with TTL 2 does not", Ip(kRouter, kG1, query),
       Ip(kNeighbour, kG1, V12(0x16, 0, kG1), 2), true},
      {"a leave message does not", Ip(kRouter, kG1, query),
       Ip(kNeighbour, kAllRouters, V12(0x17, 0, kG1)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    // Version 2 is used because there a report from another host can suppress this host's own, and
    // the leave message depends on who reported last.
    ASSERT_FALSE(e.ep->SetIGMPVersion(2) == 0);
    ASSERT_FALSE(e.ep->JoinGroup(kG1));
    e.clock->Advance(20s);
    e.Take();
    e.Inject(c.query);
    // Arrives at the same clock time as the query, while this host's answer is still waiting for
    // its delay.
    if (!c.report.empty()) e.Inject(c.report);
    e.clock->Advance(10s);
    auto got = e.Take();
    EXPECT_EQ(got.size(), c.answered ? 1u : 0u);
    // Another host answered last: this host owes no leave message.
    ASSERT_FALSE(e.ep->LeaveGroup(kG1));
    const bool leave_sent = !e.Take().empty();
    // The leave is withheld just where another host's report was accepted. With a refused query
    // and no report, such as the bad checksum case, this host's own join reports were the last, so
    // the leave is sent.
    EXPECT_EQ(leave_sent, c.report.empty() || c.answered);
  }
}

// Without an address writePacketInner returns false; this follows the report from there until it
// goes out.
TEST(IGMP, ReportsWaitForASourceAddress) {
  Env e(false);
  ASSERT_FALSE(e.ep->JoinGroup(kG1));
  e.clock->Advance(20s);
  EXPECT_TRUE(e.Take().empty()) << "no address to send from";
  // The clock does not move between this call and the next Take, so adding the address must itself
  // set off the waiting report.
  ASSERT_FALSE(e.s->AddProtocolAddress(1, {ProtocolNumber, {kStack, 24}}));
  auto got = e.Take();
  ASSERT_EQ(got.size(), 1u) << "the queued report goes out with the address";
  EXPECT_EQ(got[0].igmp, V3Report({{4, kG1}}));
  e.clock->Advance(10s);
  // The report that could not be sent does not count as one of the two transmissions, so a repeat
  // is still due.
  EXPECT_EQ(e.Take().size(), 1u) << "and its repeat";
}

// Going down announces a leave for each group and coming up announces a join, while the
// memberships themselves stay.
TEST(IGMP, InterfaceDownAndUpReannounces) {
  Env e;
  ASSERT_FALSE(e.ep->JoinGroup(kG1));
  ASSERT_FALSE(e.ep->JoinGroup(kG2));
  e.clock->Advance(20s);
  e.Take();
  ASSERT_FALSE(e.s->DisableNIC(1));
  auto got = e.Take();
  // Both groups share one report; type 3 is a change to include mode, which with no sources means
  // leaving.
  ASSERT_EQ(got.size(), 1u);
  auto recs = Records(got[0].igmp);
  EXPECT_EQ(std::set(recs.begin(), recs.end()),
            (std::set<Record>{{3, kG1.String()}, {3, kG2.String()}}));
  e.clock->Advance(60s);
  EXPECT_TRUE(e.Take().empty()) << "nothing while down";
  EXPECT_TRUE(e.ep->IsInGroup(kG1)) << "memberships survive the interface going down";
  ASSERT_FALSE(e.s->EnableNIC(1));
  got = e.Take();
  // Type 4, a change to exclude mode, announces both groups again as if newly joined.
  ASSERT_EQ(got.size(), 1u);
  recs = Records(got[0].igmp);
  EXPECT_EQ(std::set(recs.begin(), recs.end()),
            (std::set<Record>{{4, kG1.String()}, {4, kG2.String()}}));
  e.clock->Advance(10s);
  EXPECT_EQ(e.Take().size(), 1u) << "the robustness repeat";
}

TEST(IGMP, V3ReportsAreCutToTheLink) {
  struct Case {
    uint32_t link_mtu;
    size_t groups;
    // Records expected in each report, in sending order. All but the last are full: 183 + 183 + 34
    // = 400 and 68 + 32 = 100.
    std::vector<size_t> per_report;
  } cases[] = {
      // 1480 bytes of IP payload less the 4-byte router alert and the 8-byte report header:
      // 1468 bytes, 183 records of 8 bytes.
      {1500, 400, {183, 183, 34}},
      {576, 100, {68, 32}},  // 556 - 4 - 8 = 544 bytes: 68 records fill it
      {60, 10, {}},          // below the IPv4 minimum the endpoint's MTU is 0: nothing fits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link_mtu);
    Env e(true, c.link_mtu);
    // The index is spread over the last two bytes, so that 400 groups get distinct addresses; 399
    // becomes 1 and 143.
    for (size_t i = 0; i < c.groups; i++) {
      ASSERT_FALSE(
          e.ep->JoinGroup(V4(239, 2, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i))));
    }
    // Lets the join reports and their repeats go by, so that the answer to the query stands alone.
    e.clock->Advance(20s);
    e.Take();
    // Code 10 asks for an answer within 1 s, and a general query needs a record for each group.
    e.Query(V3Query(10, V4(0, 0, 0, 0), 2, 125, {}));
    e.clock->Advance(1s);
    auto got = e.Take();
    ASSERT_EQ(got.size(), c.per_report.size());
    size_t total = 0;
    for (size_t i = 0; i < got.size(); i++) {
      // Checks the whole IP packet, so the IPv4 header and the router alert count against the link
      // as well.
      EXPECT_LE(got[i].total, c.link_mtu);
      EXPECT_EQ(Records(got[i].igmp).size(), c.per_report[i]);
      total += Records(got[i].igmp).size();
    }
    // On the 60-byte link nothing is sent, so the total is 0 and cannot match the number of
    // groups.
    if (!got.empty()) {
      EXPECT_EQ(total, c.groups);
    }
  }
}

TEST(IGMP, ResponseCodeAndVersionConversions) {
  Env e;
  // Used without init, which works because the two conversions touch neither the endpoint nor the
  // mode.
  igmpState s;
  struct {
    uint16_t code;
    // The readings agree up to 128, where 16 << 3 is 128 again. At 255 they are far apart: 31 <<
    // 10 = 31744 tenths against 255 tenths.
    Duration v2, v1;
  } codes[] = {{0, 0ms, 0ms},           {100, 10s, 10s},         {127, 12700ms, 12700ms},
               {128, 12800ms, 12800ms}, {130, 14400ms, 13000ms}, {255, 3174400ms, 25500ms}};
  for (const auto& c : codes) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(s.V2QueryMaxRespCodeToV2Delay(c.code), c.v2);
    EXPECT_EQ(s.V2QueryMaxRespCodeToV1Delay(c.code), c.v1);
  }
  // Each call returns the version set by the one before, starting from the default 3.
  EXPECT_EQ(e.ep->SetIGMPVersion(1), 3);
  EXPECT_EQ(e.ep->GetIGMPVersion(), 1);
  EXPECT_EQ(e.ep->SetIGMPVersion(2), 1);
  EXPECT_EQ(e.ep->GetIGMPVersion(), 2);
  EXPECT_EQ(e.ep->SetIGMPVersion(3), 2);
  EXPECT_EQ(e.ep->GetIGMPVersion(), 3);
}

TEST(IGMPDeathTest, ProgrammingFaults) {
  igmpState s;
  // 256 is the first value that does not fit the one-byte code; 255 is accepted in the test above.
  EXPECT_DEATH((void)s.V2QueryMaxRespCodeToV2Delay(256),
               "got IGMPv3 MaxRespCode = 256, want <= 255");
  // The Env is built inside the statement, so its stack exists only in the child process that is
  // expected to die.
  EXPECT_DEATH(
      {
        Env e;
        (void)e.ep->SetIGMPVersion(4);
      },
      "unrecognized version = 4");
}

}  // namespace
}  // namespace pkg::tcpip::network::ipv4
