/*
 * Drives the receive-offload dispatcher with hand-built TCP segments and checks what reaches a
 * recording endpoint. The fixture starts the dispatcher with a one millisecond interval on a fake
 * clock, so a held packet leaves by the timer when a test moves the clock. Most tests send
 * segments, count what came out at once, advance the clock, then parse the delivered bytes and
 * compare them with the payloads sent. The endpoint keeps deliveries until it is cleared, so tests
 * that loop over cases clear it at the start of each one. The last test uses a real clock, with
 * the flush timer running while segments are dispatched.
 */
#include "pkg/tcpip/stack/gro.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcpip/stack/testutil/tcp_segments.h"

namespace pkg::tcpip::stack {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using testutil::Bytes;
using testutil::Parse;
using testutil::Parsed;
using testutil::Segment;

constexpr uint8_t kAck = header::TCPFlagAck;

// The clock is declared before the dispatcher that is given its address, so it is destroyed after
// it.
class GROTest : public ::testing::Test {
 protected:
  void SetUp() override { gro_.Init(milliseconds(1), &clock_); }

  // Dispatches one segment and drops the caller's reference.
  void Send(const Segment& s, bool validated = false) {
    // The caller's reference goes away as soon as Dispatch returns, so a held packet stays alive
    // only through a reference the dispatcher took itself.
    std::vector<uint8_t> b = testutil::Build(s);
    PacketBuffer* p = testutil::Packet(b, validated);
    gro_.Dispatch(p, s.v6 ? 0x86dd : 0x0800, &ep_);
    p->DecRef();
  }
  // Parses the deliveries since the last Clear, in order. Reading them does not consume them, so a
  // later Count still includes them.
  std::vector<Parsed> Out() {
    std::vector<Parsed> r;
    for (auto& d : ep_.Delivered()) r.push_back(Parse(d.bytes));
    return r;
  }

  FakeClock clock_;
  GRODispatcher gro_;
  testutil::RecordingEndpoint ep_;
};

// Full(1000) covers sequence numbers 1000 to 2447, which makes Full(2448) its in-order successor.
// The IPv4 frame is 20 + 20 + 1448 = 1488 bytes.
Segment Full(uint32_t seq, bool v6 = false) {
  return Segment{.v6 = v6, .seq = seq, .payload = Bytes(1448, seq)};
}

TEST_F(GROTest, ZeroIntervalPassesEveryPacketStraightOn) {
  gro_.SetInterval(Duration(0));
  Send(Full(1000));
  Send(Full(2448));
  std::vector<uint8_t> udp = testutil::Build(Full(1));
  // Byte 9 of the IPv4 header is the protocol number, and 17 is UDP. The rest of the frame stays
  // as built for TCP, so the comparison below also shows that nothing was recomputed on the way.
  udp[9] = 17;
  PacketBuffer* p = testutil::Packet(udp);
  gro_.Dispatch(p, 0x0800, &ep_);
  p->DecRef();
  auto d = ep_.Delivered();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].bytes, testutil::Build(Full(1000)));
  // The checksum of this segment is good, yet pass-through must not set the validated mark,
  // because nothing was verified here.
  EXPECT_FALSE(d[0].validated);
  EXPECT_EQ(d[2].bytes, udp);
  EXPECT_EQ(gro_.HeldForTesting(), 0);
  gro_.Close();
  // The count stays at three, since Close finds nothing held to deliver or drop.
  EXPECT_EQ(ep_.Count(), 3u);
}

TEST_F(GROTest, ThreeFullSegmentsAndAPushedOneBecomeOnePacket) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    ep_.Clear();
    std::vector<uint8_t> want;
    uint32_t seq = 5000;
    for (int i = 0; i < 3; i++) {
      Segment s = Full(seq, v6);
      s.window = static_cast<uint16_t>(100 + i);
      want.insert(want.end(), s.payload.begin(), s.payload.end());
      Send(s);
      seq += 1448;
    }
    // The clock has not moved and no segment asked for a flush, so the three must still be held.
    EXPECT_EQ(ep_.Count(), 0u);
    Segment last{.v6 = v6,
                 .seq = seq,
                 .flags = kAck | header::TCPFlagPsh,
                 .window = 777,
                 .payload = Bytes(500, 9)};
    want.insert(want.end(), last.payload.begin(), last.payload.end());
    Send(last);
    auto d = ep_.Delivered();
    ASSERT_EQ(d.size(), 1u);
    // Send left the segments unmarked, so this mark comes from the dispatcher, which takes over
    // vouching for the TCP checksum of the merged packet.
    EXPECT_TRUE(d[0].validated);
    Parsed p = Parse(d[0].bytes);
    ASSERT_TRUE(p.ok);
    // One set of headers is left: 20 + 20 + 4344 + 500 = 4884 bytes for IPv4 and 4904 for IPv6.
    EXPECT_EQ(d[0].bytes.size(), (v6 ? 40u : 20u) + 20u + 3 * 1448 + 500);
    EXPECT_TRUE(p.length_matches);
    EXPECT_TRUE(p.ip_checksum_ok);
    EXPECT_EQ(p.seq, 5000u);
    EXPECT_EQ(p.flags, kAck | header::TCPFlagPsh);
    EXPECT_EQ(p.window, 777);  // the newest segment's
    EXPECT_EQ(p.payload, want);
    EXPECT_EQ(gro_.HeldForTesting(), 0);
  }
}

// A first full segment is held; a second one, changed as the row says, follows it.
struct PairCase {
  const char* name;
  // Runs before either segment is sent, so a row can also alter the first one, as the timestamp
  // rows do.
  std::function<void(Segment& first, Segment& second)> change;
  // Zero means both are still held, merged or as separate flows. One means either that a merged
  // packet has left, when after_timer is also 1, or that one of the two is still waiting. Two
  // means neither was held.
  size_t at_once;                // packets delivered right after the second dispatch
  size_t after_timer;            // packets delivered after the flush timer ran
  std::vector<size_t> payloads;  // payload sizes delivered, in order
};

TEST_F(GROTest, MergeAndFlushRules) {
  // The second segment starts at 2448, so the gap row sends 2449 and the retransmission row sends
  // 1000 again. The sizes show what merged: 1448 + 1448 = 2896, 1448 + 100 = 1548 and 1448 + 1460
  // = 2908.
  const std::vector<PairCase> cases = {
      {"in order", [](Segment&, Segment&) {}, 0, 1, {2896}},
      {"gap", [](Segment&, Segment& b) { b.seq += 1; }, 1, 2, {1448, 1448}},
      {"retransmission", [](Segment&, Segment& b) { b.seq -= 1448; }, 1, 2, {1448, 1448}},
      {"PSH merges and flushes",
       [](Segment&, Segment& b) { b.flags |= header::TCPFlagPsh; },
       1,
       1,
       {2896}},
      {"FIN merges and flushes",
       [](Segment&, Segment& b) { b.flags |= header::TCPFlagFin; },
       1,
       1,
       {2896}},
      {"RST", [](Segment&, Segment& b) { b.flags |= header::TCPFlagRst; }, 2, 2, {1448, 1448}},
      {"SYN", [](Segment&, Segment& b) { b.flags |= header::TCPFlagSyn; }, 2, 2, {1448, 1448}},
      {"URG", [](Segment&, Segment& b) { b.flags |= header::TCPFlagUrg; }, 2, 2, {1448, 1448}},
      {"CWR flushes the held one, then is held",
       [](Segment&, Segment& b) { b.flags |= header::TCPFlagCwr; },
       1,
       2,
       {1448, 1448}},
      {"ECE differs",
       [](Segment&, Segment& b) { b.flags |= header::TCPFlagEce; },
       1,
       2,
       {1448, 1448}},
      {"ACK number differs", [](Segment&, Segment& b) { b.ack += 1; }, 1, 2, {1448, 1448}},
      {"window differs still merges", [](Segment&, Segment& b) { b.window = 1; }, 0, 1, {2896}},
      {"TTL differs", [](Segment&, Segment& b) { b.ttl = 63; }, 1, 2, {1448, 1448}},
      {"TOS differs", [](Segment&, Segment& b) { b.tos = 4; }, 1, 2, {1448, 1448}},
      {"IP ID differs still merges", [](Segment&, Segment& b) { b.id = 99; }, 0, 1, {2896}},
      {"same timestamps merge",
       [](Segment& a, Segment& b) { a.options = b.options = testutil::TSOption(7, 8); },
       0,
       1,
       {2896}},
      {"timestamp value differs",
       [](Segment& a, Segment& b) {
         // Both segments carry the option, so their data offsets agree and the value, 7 against 9,
         // is the sole difference that can prevent the merge.
         a.options = testutil::TSOption(7, 8);
         b.options = testutil::TSOption(9, 8);
       },
       1,
       2,
       {1448, 1448}},
      {"options only on the second (data offset differs)",
       [](Segment&, Segment& b) { b.options = testutil::TSOption(7, 8); },
       1,
       2,
       {1448, 1448}},
      {"shorter second merges and flushes",
       [](Segment&, Segment& b) { b.payload.resize(100); },
       1,
       1,
       {1548}},
      {"longer second merges and flushes",
       [](Segment&, Segment& b) { b.payload = Bytes(1460, 3); },
       1,
       1,
       {2908}},
      {"pure ACK flushes the held one with its window",
       [](Segment&, Segment& b) {
         // With no payload the segment adds no bytes. It is not delivered by itself: the row
         // expects a single 1448-byte packet that has taken over this window.
         b.payload.clear();
         b.window = 4242;
       },
       1,
       1,
       {1448}},
      {"other port is another flow", [](Segment&, Segment& b) { b.sport++; }, 0, 2, {1448, 1448}},
      {"other address is another flow",
       [](Segment&, Segment& b) { b.dst_last = 9; },
       0,
       2,
       {1448, 1448}},
      {"bad TCP checksum passes up unmerged",
       [](Segment&, Segment& b) { b.bad_tcp_checksum = true; },
       1,
       2,
       {1448, 1448}},
      {"bad IP checksum passes up unmerged",
       [](Segment&, Segment& b) { b.bad_ip_checksum = true; },
       1,
       2,
       {1448, 1448}},
      {"IP options pass up unmerged",
       [](Segment&, Segment& b) {
         // Four option bytes keep the header a whole number of 32-bit words, the unit its length
         // field counts in.
         b.ip_options = {1, 1, 1, 0};
       },
       1,
       2,
       {1448, 1448}},
      {"fragment passes up unmerged",
       [](Segment&, Segment& b) { b.frag_flags = header::IPv4FlagMoreFragments; },
       1,
       2,
       {1448, 1448}},
      {"link padding is not merged", [](Segment&, Segment& b) { b.padding = 6; }, 0, 1, {2896}},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The dispatcher needs no reset between rows, because each row ends by checking that nothing
    // is held.
    ep_.Clear();
    Segment a = Full(1000), b = Full(2448);
    c.change(a, b);
    Send(a);
    EXPECT_EQ(ep_.Count(), 0u);
    Send(b);
    EXPECT_EQ(ep_.Count(), c.at_once);
    // Both segments were sent at the same fake time, so one interval makes both of them due.
    clock_.Advance(milliseconds(1));
    ASSERT_EQ(ep_.Count(), c.after_timer);
    EXPECT_EQ(gro_.HeldForTesting(), 0);
    std::vector<Parsed> out = Out();
    std::vector<size_t> sizes;
    for (const Parsed& p : out) {
      ASSERT_TRUE(p.ok);
      sizes.push_back(p.payload.size());
      EXPECT_TRUE(p.length_matches);
      // No single segment in the table carries more than 1460 bytes, so a larger payload must be a
      // merged one. The IPv4 header checksum is checked just for those, as one row delivers a
      // segment whose checksum is deliberately wrong.
      if (p.payload.size() > 1460) {
        EXPECT_TRUE(p.ip_checksum_ok);
        std::vector<uint8_t> want = a.payload;
        want.insert(want.end(), b.payload.begin(), b.payload.end());
        EXPECT_EQ(p.payload, want);
        EXPECT_EQ(p.window, b.window);
      }
    }
    EXPECT_EQ(sizes, c.payloads);
    // This row merges no payload, so the size test above skips its window and it has to be checked
    // here.
    if (std::string(c.name).starts_with("pure ACK")) {
      EXPECT_EQ(out[0].window, 4242);
    }
  }
}

TEST_F(GROTest, IPv6FlowsAndHeaders) {
  struct Case {
    const char* name;
    std::function<void(Segment&, Segment&)> change;
    size_t at_once, after_timer;
  };
  // A difference that makes another flow leaves both packets held, giving 0 at once. A difference
  // within the same flow pushes one packet out, giving 1.
  const std::vector<Case> cases = {
      {"in order", [](Segment&, Segment&) {}, 0, 1},
      {"flow label differs: another flow", [](Segment&, Segment& b) { b.flow_label = 5; }, 0, 2},
      {"hop limit differs", [](Segment&, Segment& b) { b.ttl = 1; }, 1, 2},
      {"traffic class differs", [](Segment&, Segment& b) { b.tos = 8; }, 1, 2},
      {"same destination options merge",
       [](Segment& a, Segment& b) {
         a.v6_dest_opts = b.v6_dest_opts = {{1, 4, 0, 0, 0, 0}};
       },
       0, 1},
      {"destination options differ: another flow",
       [](Segment& a, Segment& b) {
         a.v6_dest_opts = {{1, 4, 0, 0, 0, 0}};
         b.v6_dest_opts = {{1, 4, 0, 0, 0, 1}};
       },
       0, 2},
      {"bad checksum", [](Segment&, Segment& b) { b.bad_tcp_checksum = true; }, 1, 2},
      {"padding", [](Segment&, Segment& b) { b.padding = 3; }, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ep_.Clear();
    Segment a = Full(1000, true), b = Full(2448, true);
    c.change(a, b);
    Send(a);
    Send(b);
    EXPECT_EQ(ep_.Count(), c.at_once);
    clock_.Advance(milliseconds(1));
    ASSERT_EQ(ep_.Count(), c.after_timer);
    for (const Parsed& p : Out()) {
      ASSERT_TRUE(p.ok);
      EXPECT_TRUE(p.length_matches);
      // A single delivery means the two merged, so it must hold the first payload followed by the
      // second.
      if (c.after_timer == 1) {
        std::vector<uint8_t> want = a.payload;
        want.insert(want.end(), b.payload.begin(), b.payload.end());
        EXPECT_EQ(p.payload, want);
      }
    }
  }
}

// The second segment continues the first one's sequence numbers and has the same default ports, so
// a lookup that ignored the IP version could merge them.
TEST_F(GROTest, IPv4AndIPv6OfTheSameNumbersDoNotMix) {
  Segment a = Full(1000, false), b = Full(2448, true);
  Send(a);
  Send(b);
  clock_.Advance(milliseconds(1));
  std::vector<Parsed> out = Out();
  ASSERT_EQ(out.size(), 2u);
  // Which of the two flows is flushed first is left open.
  EXPECT_NE(out[0].v6, out[1].v6);
}

TEST_F(GROTest, MalformedFramesPassUpUnchanged) {
  std::vector<std::vector<uint8_t>> frames;
  {
    auto f = testutil::Build(Full(1));
    f.resize(30);  // shorter than the two headers
    frames.push_back(f);
  }
  {
    auto f = testutil::Build(Full(1));
    // Byte 32 is 20 bytes of IPv4 header plus 12 into the TCP header. Its high four bits count
    // 32-bit words, so 4 gives 16 bytes, less than the 20-byte minimum.
    f[32] = 0x40;  // data offset 16
    frames.push_back(f);
  }
  {
    auto f = testutil::Build(Full(1));
    // This is the high byte of the total length. The true 1488 is 0x05d0, and it becomes 0x10d0,
    // or 4304.
    f[2] = 0x10;  // total length beyond the bytes
    frames.push_back(f);
  }
  {
    auto f = testutil::Build(Full(1));
    // Unlike the offset of 16 above, 60 is a legal length and fits in the frame, so length checks
    // alone would accept it.
    f[32] = 0xf0;  // data offset 60: the checksum no longer holds
    frames.push_back(f);
  }
  {
    auto f = testutil::Build(Full(1, true));
    // The high byte of the IPv6 payload length turns 1468 (0x05bc) into 0xffbc, or 65468.
    f[4] = 0xff;  // payload length beyond the bytes
    frames.push_back(f);
  }
  {
    auto f = testutil::Build(Full(1, true));
    f[0] = 0x50;  // version 5
    frames.push_back(f);
  }
  for (size_t i = 0; i < frames.size(); i++) {
    SCOPED_TRACE(i);
    ep_.Clear();
    PacketBuffer* p = testutil::Packet(frames[i]);
    // The version 5 frame is handed in as IPv6, so the protocol number and the version field
    // disagree.
    gro_.Dispatch(p, (frames[i][0] >> 4) == 4 ? 0x0800 : 0x86dd, &ep_);
    p->DecRef();
    auto d = ep_.Delivered();
    // The clock is not advanced, so the frame must have been passed up during Dispatch itself.
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].bytes, frames[i]);
    EXPECT_FALSE(d[0].validated);
  }
  EXPECT_EQ(gro_.HeldForTesting(), 0);
}

TEST_F(GROTest, LinkValidatedChecksumsAreTrusted) {
  Segment a = Full(1000), b = Full(2448);
  // The same bad checksum keeps segments apart in the table above. Here the link has vouched for
  // it, so the dispatcher must merge without checking again.
  b.bad_tcp_checksum = true;
  Send(a, true);
  Send(b, true);
  clock_.Advance(milliseconds(1));
  std::vector<Parsed> out = Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload.size(), 2896u);
}

TEST_F(GROTest, CoalescedPacketsStayBelow64KiB) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6);
    ep_.Clear();
    uint32_t seq = 1;
    std::vector<uint8_t> want;
    for (int i = 0; i < 20; i++) {
      Segment s{.v6 = v6, .seq = seq, .payload = Bytes(8000, seq)};
      want.insert(want.end(), s.payload.begin(), s.payload.end());
      Send(s);
      seq += 8000;
    }
    clock_.Advance(milliseconds(1));
    std::vector<Parsed> out = Out();
    // Eight segments make 64000 bytes of payload. A ninth would make 72000, more than a 16-bit
    // length field can hold, so a new packet has to start.
    ASSERT_EQ(out.size(), 3u);  // 8 + 8 + 4 segments
    std::vector<uint8_t> got;
    for (size_t i = 0; i < out.size(); i++) {
      EXPECT_TRUE(out[i].length_matches);
      EXPECT_TRUE(out[i].ip_checksum_ok);
      EXPECT_LT(ep_.Delivered()[i].bytes.size(), 65536u);
      got.insert(got.end(), out[i].payload.begin(), out[i].payload.end());
    }
    EXPECT_EQ(out[0].payload.size(), 64000u);
    EXPECT_EQ(got, want);
  }
}

TEST_F(GROTest, NinthFlowInABucketEvictsTheOldest) {
  // Source ports 8 apart land in one bucket.
  for (int i = 0; i < 8; i++) {
    // The clock stands still, so the eight arrival times are equal and the oldest is simply the
    // first one sent.
    Segment s = Full(1000);
    s.sport = static_cast<uint16_t>(40000 + 8 * i);
    Send(s);
  }
  EXPECT_EQ(gro_.HeldForTesting(), 8);
  EXPECT_EQ(ep_.Count(), 0u);
  Segment ninth = Full(1000);
  ninth.sport = 40000 + 64;
  Send(ninth);
  std::vector<Parsed> out = Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].sport, 40000);
  // The ninth takes the freed place, and the evicted packet is delivered rather than dropped,
  // which is why the final count is nine.
  EXPECT_EQ(gro_.HeldForTesting(), 8);
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(ep_.Count(), 9u);
}

TEST_F(GROTest, TimedFlushTakesOnlyOldPacketsAndRearms) {
  Segment a = Full(1000);
  Segment b = Full(1000);
  b.sport = 1;
  Send(a);
  clock_.Advance(microseconds(600));
  Send(b);
  clock_.Advance(microseconds(400));  // a is one interval old, b is not
  std::vector<Parsed> out = Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].sport, a.sport);
  EXPECT_EQ(gro_.HeldForTesting(), 1);
  // At 1999 microseconds b is 1399 old and still held. Flushes happen when the timer runs, and
  // after the run at 1000 it was armed for a whole interval, not for the moment b comes of age.
  clock_.Advance(microseconds(999));
  EXPECT_EQ(ep_.Count(), 1u);
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(ep_.Count(), 2u);
  // With nothing left to hold, the timer must not be armed again.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(GROTest, CloseDropsHeldPacketsAndALateTimerDoesNothing) {
  std::atomic<int> released{0};
  for (int i = 0; i < 3; i++) {
    Segment s = Full(1000);
    s.sport = static_cast<uint16_t>(i + 1);
    std::vector<uint8_t> b = testutil::Build(s);
    PacketBuffer* p = NewPacketBuffer(
        {.Payload = buffer::Buffer::MakeWithData(b), .OnRelease = [&] { released++; }});
    gro_.Dispatch(p, 0x0800, &ep_);
    p->DecRef();
  }
  // The caller's references are already gone, so the dispatcher's own are what keeps these packets
  // alive.
  EXPECT_EQ(released.load(), 0);
  gro_.Close();
  EXPECT_EQ(released.load(), 3);
  // Goes well past the one millisecond at which the timer armed before Close would have run.
  clock_.Advance(milliseconds(5));
  EXPECT_EQ(ep_.Count(), 0u);
  // After close packets pass straight on.
  Send(Full(1000));
  EXPECT_EQ(ep_.Count(), 1u);
  EXPECT_EQ(gro_.HeldForTesting(), 0);
}

TEST_F(GROTest, SwitchingOffFlushesEverythingHeld) {
  Send(Full(1000));
  gro_.SetInterval(Duration(0));
  // The held packet is flushed through the clock, so due work has to run before counting. Time
  // itself is not advanced.
  clock_.RunDue();
  EXPECT_EQ(ep_.Count(), 1u);
  EXPECT_EQ(gro_.Interval(), Duration(0));
  Send(Full(2448));
  EXPECT_EQ(ep_.Count(), 2u);
}

TEST_F(GROTest, NewIntervalReArmsTheTimer) {
  Send(Full(1000));
  gro_.SetInterval(milliseconds(10));
  // The timer armed for one millisecond would have fired by now, so a count of zero shows it was
  // replaced.
  clock_.Advance(milliseconds(5));
  EXPECT_EQ(ep_.Count(), 0u);
  clock_.Advance(milliseconds(5));
  EXPECT_EQ(ep_.Count(), 1u);
}

TEST_F(GROTest, HeldHeadersAreNotSharedWithClones) {
  // A clone of the first packet (as a packet socket keeps) must not see the merge's header
  // rewrite.
  std::vector<uint8_t> first = testutil::Build(Full(1000));
  PacketBuffer* p = testutil::Packet(first);
  PacketBuffer* clone = p->Clone();
  gro_.Dispatch(p, 0x0800, &ep_);
  p->DecRef();
  Send(Full(2448));
  clock_.Advance(milliseconds(1));
  ASSERT_EQ(ep_.Count(), 1u);
  // The frame starts at the IP header, so this compares the clone's headers as well as its
  // payload.
  EXPECT_EQ(clone->Data().ToBuffer().Flatten(), first);
  clone->DecRef();
}

TEST_F(GROTest, StringListsHeldPackets) {
  Send(Full(1000));
  const std::string s = gro_.String();
  EXPECT_TRUE(s.starts_with("GRO state: \n")) << s;
  // The size in brackets counts headers too: 20 + 20 + 1448 = 1488.
  EXPECT_NE(s.find(" 1 packets: 0 (1488), "), std::string::npos) << s;
  size_t lines = 0;
  for (char c : s) lines += c == '\n';
  EXPECT_EQ(lines, 9u);
}

// A receive thread dispatching while the flush timer of a real clock runs: every flow's
// segments reach the endpoint in order and the streams are whole.
TEST(GROConcurrency, TimerFlushDoesNotReorderOrLose) {
  // Declared before the dispatcher so that it outlives it, since the dispatcher is given a raw
  // pointer.
  std::unique_ptr<Clock> clock = NewStdClock();
  testutil::RecordingEndpoint ep;
  GRODispatcher gro;
  gro.Init(microseconds(50), clock.get());
  constexpr int kFlows = 3;
  constexpr int kSegments = 3000;
  uint32_t seq[kFlows] = {1, 1, 1};
  std::vector<uint8_t> want[kFlows];
  for (int i = 0; i < kSegments; i++) {
    const int f = i % kFlows;
    // Payloads are 300 bytes, or 200 at each seventh segment. As 7 and the flow count 3 share no
    // factor, each flow gets both sizes and so meets the merges that flush early.
    Segment s{.sport = static_cast<uint16_t>(1000 + f),
              .seq = seq[f],
              .payload = Bytes(200 + (i % 7 == 0 ? 0 : 100), seq[f])};
    if (i % 50 == 0) s.flags |= header::TCPFlagPsh;
    want[f].insert(want[f].end(), s.payload.begin(), s.payload.end());
    seq[f] += static_cast<uint32_t>(s.payload.size());
    std::vector<uint8_t> b = testutil::Build(s);
    PacketBuffer* p = testutil::Packet(b);
    gro.Dispatch(p, 0x0800, &ep);
    p->DecRef();
    // Short pauses give the 50 microsecond timer a chance to fire between dispatches.
    if (i % 16 == 0) std::this_thread::sleep_for(microseconds(20));
  }
  // Close drops what is held, so the remaining packets must be flushed first or the streams would
  // end short.
  gro.FlushAll();
  gro.Close();
  std::vector<Parsed> per_flow[kFlows];
  for (auto& d : ep.Delivered()) {
    Parsed p = Parse(d.bytes);
    ASSERT_TRUE(p.ok);
    ASSERT_TRUE(p.length_matches);
    per_flow[p.sport - 1000].push_back(p);
  }
  for (int f = 0; f < kFlows; f++) {
    SCOPED_TRACE(f);
    std::vector<uint8_t> got;
    uint32_t next = 1;
    for (const Parsed& p : per_flow[f]) {
      // Each packet must begin exactly where the one before it ended, which catches loss,
      // duplication and reordering however the segments were grouped.
      EXPECT_EQ(p.seq, next);
      next = p.seq + static_cast<uint32_t>(p.payload.size());
      got.insert(got.end(), p.payload.begin(), p.payload.end());
    }
    EXPECT_EQ(got, want[f]);
  }
}

}  // namespace
}  // namespace pkg::tcpip::stack
