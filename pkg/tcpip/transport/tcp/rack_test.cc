/*
 * Exercises RACK loss detection and tail-loss probes one method at a time against a fake sender
 * whose clock the test moves by hand, so segment ages and timer delays are exact. A test sends
 * segments through the fixture, lets time pass, then hands an ACK or a timer expiry to the RACK
 * state under test. The fake sender records what that state does to it: transmissions, armed
 * timers, entries to and exits from recovery, and the call that ends each batch of transmissions.
 * Offsets in the tests are relative to the initial sequence number, which several tests place
 * close to the wrap at 2^32.
 */
#include "pkg/tcpip/transport/tcp/rack.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/tcpip/transport/tcp/sack_sender_test_util.h"

namespace pkg::tcpip::transport::tcp {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Segments are 100 bytes, so an offset names a segment: at(200) is the third one sent, covering
// 200 to 300.
constexpr int kMSS = 100;
// The second value lies 128 bytes below the wrap, so the segment at offset 100 straddles zero.
// Offset 300 then has the raw value 172, numerically below the start, and a plain integer
// comparison of sequence numbers would fail the tests that loop over both.
constexpr uint32_t kIsses[] = {1000, 0xffffff80u};

// Writes both fields under the RTT state's own mutex. The sample flag defaults to true, so passing
// a zero SRTT gives "flag set, value zero", not an untouched state.
void setSRTT(rttState& r, Duration srtt, bool inited = true) {
  r.mu.Lock();
  r.SRTT = srtt;
  r.SRTTInited = inited;
  r.mu.Unlock();
}

// Ties the RACK state to the fake sender it acts on. Both must start from the same initial
// sequence number, because FACK is compared with the sequence numbers of the segments sent.
struct RackFixture {
  explicit RackFixture(uint32_t iss = 1000) : s(iss, kMSS), rc(&s, seqnum::Value(iss)) {}
  // Queues n segments and sends them `gap` apart.
  void sendSpaced(int n, Duration gap) {
    s.queue(n, kMSS);
    // The gap goes between segments and not after the last, so the clock stops at the last
    // transmission. Three segments 10 ms apart leave at 0, 10 and 20 ms, and a following
    // Advance(40 ms) makes the last one 40 ms old.
    for (int i = 0; i < n; i++) {
      if (i > 0) s.clock.Advance(gap);
      s.sendOne();
    }
    // Empties the transmission log, so that a later takeLog shows just what the code under test
    // sent.
    s.takeLog();
  }
  // An ACK whose blocks go into the scoreboard and through RACK's walk.
  bool sackAck(uint32_t ack, std::vector<header::SACKBlock> blocks) {
    // The scoreboard takes the blocks before the walk marks segments, so both views of the ACK
    // agree by the time a test looks. The result is walkSACK's own: true when the ACK's first
    // block reports a duplicate.
    segmentPtr a = s.ackSeg(ack, std::move(blocks));
    insertReceivedSACKBlocks(&s.sackScoreboard(), a->parsedOptions.SACKBlocks, a->ackNumber,
                             s.sndUna(), s.sndNxt());
    return rc.walkSACK(a.get());
  }
  // Declared before rc because members are built in this order and rc is given a pointer to s.
  fakeSACKSender s;
  rackControl rc;
};

// Decides when an ACK may serve as an RTT sample. After a retransmission the ACK could belong to
// either copy, so a cumulative ACK echoing the older timestamp is refused, and so is a delay below
// the known minimum RTT. A segment sent once has no such doubt: its 30 ms sample is taken and
// lowers the minimum from 50 ms.
TEST(RackTest, RTTSamples) {
  struct Case {
    std::string name;
    bool retransmitted;
    enum { kNoTS, kEchoFirst, kEchoLast, kEchoZero } echo;
    Duration ackDelay;  // after the last transmission
    bool wantSample;
    bool bySACK = false;  // the ACK covers the segment with a SACK block, not cumulatively
  } cases[] = {
      {"once sent, below the minimum", false, Case::kNoTS, milliseconds(30), true},
      {"once sent, echo of its send", false, Case::kEchoLast, milliseconds(60), true},
      {"retransmitted, echo of the first transmission", true, Case::kEchoFirst, milliseconds(60),
       false},
      {"retransmitted, echo of the retransmission", true, Case::kEchoLast, milliseconds(60), true},
      {"retransmitted, zero echo", true, Case::kEchoZero, milliseconds(60), true},
      {"retransmitted, below the minimum", true, Case::kNoTS, milliseconds(30), false},
      // A receiver echoes the last in-order segment's timestamp in the SACK of one beyond a
      // hole: the older echo says nothing of which transmission arrived.
      {"retransmitted, SACKed with an older echo", true, Case::kEchoFirst, milliseconds(60), true,
       true},
      {"retransmitted, SACKed below the minimum", true, Case::kEchoFirst, milliseconds(30), false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RackFixture f;
    f.s.clock.Advance(seconds(5));
    f.rc.minRTT = milliseconds(50);
    f.sendSpaced(1, {});
    segment* seg = f.s.at(0);
    // Saved now because sending the segment again overwrites xmitTime, and the first-echo cases
    // need the original time.
    const MonotonicTime first = seg->xmitTime;
    if (c.retransmitted) {
      f.s.clock.Advance(milliseconds(300));
      (void)f.s.sendSegment(seg);
    }
    f.s.clock.Advance(c.ackDelay);
    // The SACK form keeps the cumulative ACK at 0 and covers the segment by a block. That is what
    // tells update that an old echo is no evidence about which copy arrived.
    segmentPtr ack = c.bySACK ? f.s.ackSeg(0, {f.s.block(0, 100)}) : f.s.ackSeg(100, {});
    if (c.echo != Case::kNoTS) {
      ack->parsedOptions.TS = true;
      ack->parsedOptions.TSEcr = c.echo == Case::kEchoZero    ? 0
                                 : c.echo == Case::kEchoFirst ? f.s.tsValAt(first)
                                                              : f.s.tsValAt(seg->xmitTime);
    }
    f.rc.update(seg, ack.get());
    if (c.wantSample) {
      // The sample runs from the latest transmission: sent at 0, resent at 300 and acknowledged at
      // 360 ms gives 60 ms, not 360. The minimum then stays at 50 ms.
      EXPECT_EQ(f.rc.RTT, c.ackDelay);
      EXPECT_EQ(f.rc.minRTT, std::min<Duration>(c.ackDelay, milliseconds(50)));
      EXPECT_EQ(f.rc.XmitTime, seg->xmitTime);
      EXPECT_EQ(f.rc.EndSequence, f.s.rel(100));
    } else {
      // A refused sample must leave no trace. Had XmitTime moved to the retransmission's time,
      // segments sent before it could be judged lost on the strength of an ACK for the first copy.
      EXPECT_EQ(f.rc.RTT, Duration::zero());
      EXPECT_EQ(f.rc.minRTT, milliseconds(50));
      EXPECT_EQ(f.rc.XmitTime, MonotonicTime());
    }
  }
}

TEST(RackTest, MostRecentlySentDeliveredSegmentIsKept) {
  RackFixture f;
  f.sendSpaced(3, milliseconds(10));
  f.s.clock.Advance(milliseconds(40));
  // The clock stands at 60 ms. The third segment left at 20 ms and gives 40 ms; the first left at
  // 0 and gives 60 ms. XmitTime and EndSequence keep the later-sent segment while RTT follows the
  // latest call.
  f.rc.update(f.s.at(200), nullptr);
  f.rc.update(f.s.at(0), nullptr);  // delivered later, but sent earlier
  EXPECT_EQ(f.rc.XmitTime, f.s.at(200)->xmitTime);
  EXPECT_EQ(f.rc.EndSequence, f.s.rel(300));
  EXPECT_EQ(f.rc.RTT, milliseconds(60));  // the last sample, whatever its segment
}

// FACK is the highest end of any delivered segment. Delivery below it means reordering only if the
// segment was sent once, since a retransmission is expected to arrive late.
TEST(RackTest, DetectReorder) {
  for (uint32_t iss : kIsses) {
    SCOPED_TRACE(iss);
    RackFixture f(iss);
    f.sendSpaced(4, milliseconds(1));
    f.rc.detectReorder(f.s.at(0));
    f.rc.detectReorder(f.s.at(200));
    EXPECT_EQ(f.rc.FACK, f.s.rel(300));
    EXPECT_FALSE(f.rc.Reord);
    // A retransmitted segment delivered below FACK says nothing about reordering.
    (void)f.s.sendSegment(f.s.at(100));
    f.rc.detectReorder(f.s.at(100));
    EXPECT_FALSE(f.rc.Reord);
    f.rc.detectReorder(f.s.at(300));
    EXPECT_EQ(f.rc.FACK, f.s.rel(400));
    // A once-sent segment delivered below FACK was reordered.
    segment* low = f.s.at(0);
    // This segment ends at 100, below the FACK of 400, and was sent once, so no retransmission can
    // explain its late delivery.
    f.rc.detectReorder(low);
    EXPECT_TRUE(f.rc.Reord);
  }
}

// FACK starts at the initial sequence number: the first delivered segment is ahead of it even
// when the initial sequence number lies half the sequence space away from zero.
TEST(RackTest, FirstDeliveryAfterHighISSIsNotReordering) {
  // Sequence comparison is modular. Had FACK started at 0, the first segment's end 0x90000064
  // would lie more than half the space ahead, count as behind it, and pass for reordering. The
  // last value makes the first segment itself cross zero.
  for (uint32_t iss : {0x90000000u, 0x7fffff00u, 0xfffffff0u}) {
    SCOPED_TRACE(iss);
    RackFixture f(iss);
    f.sendSpaced(1, {});
    f.rc.detectReorder(f.s.at(0));
    EXPECT_FALSE(f.rc.Reord);
    EXPECT_EQ(f.rc.FACK, f.s.rel(100));
  }
}

// The window is a quarter of the minimum RTT times the multiplier, capped by SRTT: 40 ms with
// multiplier 3 gives 30 ms, and with 20 gives 200 ms cut to 100. Until reordering has been seen,
// recovery or three SACKed packets close it to zero, so losses are then declared without extra
// waiting. The 7 ns case fixes the order of arithmetic: 7/4 is 1, doubled is 2, whereas
// multiplying first would give 3.
TEST(RackTest, ReorderWindow) {
  struct Case {
    std::string name;
    bool reord, sackRecovery, rtoRecovery;
    int64_t sackedOut;
    Duration minRTT, srtt;
    uint8_t incr;
    Duration want;
  } cases[] = {
      {"open, no reordering", false, false, false, 0, milliseconds(40), milliseconds(100), 1,
       milliseconds(10)},
      {"two SACKed packets", false, false, false, 2, milliseconds(40), milliseconds(100), 1,
       milliseconds(10)},
      {"three SACKed packets close it", false, false, false, 3, milliseconds(40), milliseconds(100),
       1, Duration::zero()},
      {"SACK recovery closes it", false, true, false, 0, milliseconds(40), milliseconds(100), 1,
       Duration::zero()},
      {"RTO recovery closes it", false, false, true, 0, milliseconds(40), milliseconds(100), 1,
       Duration::zero()},
      {"reordering keeps it open in recovery", true, true, false, 5, milliseconds(40),
       milliseconds(100), 1, milliseconds(10)},
      {"multiplier", true, false, false, 0, milliseconds(40), milliseconds(100), 3,
       milliseconds(30)},
      {"bounded by SRTT", true, false, false, 0, milliseconds(40), milliseconds(100), 20,
       milliseconds(100)},
      {"no SRTT yet", true, false, false, 0, milliseconds(40), Duration::zero(), 1,
       Duration::zero()},
      {"no RTT sample", false, false, false, 0, Duration::zero(), milliseconds(100), 1,
       Duration::zero()},
      {"quarter rounds toward zero", true, false, false, 0, nanoseconds(7), milliseconds(100), 2,
       nanoseconds(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RackFixture f;
    f.rc.Reord = c.reord;
    f.s.inSACKRecovery = c.sackRecovery;
    f.s.inRTORecovery = c.rtoRecovery;
    f.s.sackedOut() = c.sackedOut;
    f.rc.minRTT = c.minRTT;
    f.rc.ReoWndIncr = c.incr;
    setSRTT(f.s.rtt, c.srtt);
    f.rc.updateRACKReorderWindow();
    EXPECT_EQ(f.rc.ReoWnd, c.want);
  }
}

TEST(RackTest, DSACKWidensOncePerRoundTripAndDecays) {
  for (uint32_t iss : kIsses) {
    SCOPED_TRACE(iss);
    RackFixture f(iss);
    f.rc.Reord = true;
    f.rc.minRTT = milliseconds(40);
    // SRTT is far above the windows used here, so the cap does not hide the effect of the
    // multiplier.
    setSRTT(f.s.rtt, seconds(1));
    f.sendSpaced(10, {});
    f.rc.setDSACKSeen(true);
    f.rc.updateRACKReorderWindow();
    EXPECT_EQ(f.rc.ReoWndIncr, 2);
    EXPECT_EQ(f.rc.ReoWndPersist, 16);
    EXPECT_EQ(f.rc.ReoWnd, milliseconds(20));
    // Another DSACK in the same round trip changes nothing.
    f.rc.updateRACKReorderWindow();
    EXPECT_EQ(f.rc.ReoWndIncr, 2);
    // Once SndUna reaches the end of that round trip, the next DSACK widens again.
    f.s.ackTo(1000);
    f.rc.updateRACKReorderWindow();
    EXPECT_EQ(f.rc.ReoWndIncr, 3);
    EXPECT_EQ(f.rc.ReoWnd, milliseconds(30));
    // Sixteen recoveries without DSACK bring the multiplier back to 1.
    f.rc.setDSACKSeen(false);
    // The multiplier does not shrink step by step: it holds at 3 through fifteen recoveries and
    // drops to 1 on the sixteenth. Each update consumes exitedRecovery, so the loop has to set it
    // again for the next recovery to count.
    for (int i = 1; i <= 16; i++) {
      f.rc.exitedRecovery = true;
      f.rc.updateRACKReorderWindow();
      EXPECT_FALSE(f.rc.exitedRecovery);
      EXPECT_EQ(f.rc.ReoWndIncr, i < 16 ? 3 : 1) << i;
    }
    // Further recoveries do not drive the count below zero.
    for (int i = 0; i < 300; i++) {
      f.rc.exitedRecovery = true;
      f.rc.updateRACKReorderWindow();
    }
    EXPECT_EQ(f.rc.ReoWndPersist, 0);
    EXPECT_EQ(f.rc.ReoWndIncr, 1);
  }
}

// Starting at 254, the first round reaches 255 and the next two must leave it there. A wrap to 0
// would shrink the window to nothing just when duplicates call for a wider one. The quarter RTT is
// 1 ms, hence 255 ms.
TEST(RackTest, MultiplierSaturates) {
  RackFixture f;
  f.rc.Reord = true;
  f.rc.minRTT = milliseconds(4);
  setSRTT(f.s.rtt, seconds(10));
  f.rc.ReoWndIncr = 254;
  f.rc.setDSACKSeen(true);
  for (int round = 0; round < 3; round++) {
    // Widening waits until SndUna has reached RTTSeq; setting them equal ends the round trip
    // without sending or acknowledging anything.
    f.rc.RTTSeq = f.s.sndUna();  // a new round trip each time
    f.rc.updateRACKReorderWindow();
  }
  EXPECT_EQ(f.rc.ReoWndIncr, 255);
  EXPECT_EQ(f.rc.ReoWnd, milliseconds(255));
}

TEST(RackTest, DetectLossAtTheRightTime) {
  for (uint32_t iss : kIsses) {
    SCOPED_TRACE(iss);
    RackFixture f(iss);
    // Five segments sent at 0, 10, 20, 30 and 40 ms; the fourth is SACKed at 80 ms (RTT 50 ms).
    f.sendSpaced(5, milliseconds(10));
    f.s.clock.Advance(milliseconds(40));
    f.sackAck(0, {f.s.block(300, 400)});
    ASSERT_EQ(f.rc.RTT, milliseconds(50));
    // A segment sent before the delivered one is lost once its age reaches RTT plus window, here
    // 75 ms. At 80 ms the first three are 80, 70 and 60 ms old.
    f.rc.ReoWnd = milliseconds(25);
    const MonotonicTime now = f.s.clock.NowMonotonic();
    // Sent at 0: overdue by 5 ms. Sent at 10 and 20: due in 5 and 15 ms. Sent at 40: after the
    // delivered segment, not a candidate.
    EXPECT_EQ(f.rc.detectLoss(now), 1);
    EXPECT_TRUE(f.s.at(0)->lost);
    EXPECT_FALSE(f.s.at(100)->lost);
    EXPECT_FALSE(f.s.at(400)->lost);
    ASSERT_TRUE(f.s.reorderTimer.has_value());
    // The timer takes the longest of the remaining waits, 15 ms and not 5, so that a single expiry
    // finds both segments overdue.
    EXPECT_EQ(*f.s.reorderTimer, milliseconds(15));

    // The timer fires 15 ms later: both are lost now, recovery starts and retransmits them.
    f.s.clock.Advance(milliseconds(15));
    f.rc.reorderTimerExpired();
    EXPECT_EQ(f.s.cc.lossDetected, 1);
    EXPECT_EQ(f.s.enters, 1);
    EXPECT_EQ(f.s.resends, 1);
    // The segment at 0 was marked lost by the earlier detectLoss but not sent by it; marking and
    // retransmitting are separate steps, and the expiry resends it along with the two new losses.
    EXPECT_EQ(showXmits(f.s.takeLog()), showXmits({{0, 100}, {100, 100}, {200, 100}}));
    ASSERT_FALSE(f.s.postXmits.empty());
    EXPECT_EQ(f.s.postXmits.back(), std::make_pair(true, true));
  }
}

TEST(RackTest, NoLossWithoutAWindowOfTimeOrWhenNothingIsDue) {
  RackFixture f;
  f.sendSpaced(3, milliseconds(10));
  f.s.clock.Advance(milliseconds(30));
  f.sackAck(0, {f.s.block(200, 300)});
  // The deadline is 30 ms RTT plus 1 s, while the two older segments are 50 and 40 ms old. Both
  // stay unmarked, but the timer must be armed or nothing would come back to check them.
  f.rc.ReoWnd = seconds(1);
  EXPECT_EQ(f.rc.detectLoss(f.s.clock.NowMonotonic()), 0);
  ASSERT_TRUE(f.s.reorderTimer.has_value());
  // A timer firing with nothing due does not start recovery.
  f.s.reorderTimer.reset();
  f.rc.reorderTimerExpired();
  EXPECT_EQ(f.s.enters, 0);
  EXPECT_TRUE(f.s.takeLog().empty());
}

// Segments sent in one burst carry the same time: those after the delivered one were not sent
// before it and are not lost; the one before it is.
TEST(RackTest, SameTimeBurstOnlyLowerSegmentsAreCandidates) {
  RackFixture f;
  f.sendSpaced(4, Duration::zero());
  f.s.clock.Advance(milliseconds(50));
  f.sackAck(0, {f.s.block(100, 200)});
  // With no window, each segment's age of 50 ms equals the RTT exactly, and zero time left already
  // counts as lost. Only the sequence number then separates the segments: the delivered one ends
  // at 200, so those at 200 and 300 are not older.
  f.rc.ReoWnd = Duration::zero();
  EXPECT_EQ(f.rc.detectLoss(f.s.clock.NowMonotonic()), 1);
  EXPECT_TRUE(f.s.at(0)->lost);
  EXPECT_FALSE(f.s.at(200)->lost);
  EXPECT_FALSE(f.s.at(300)->lost);
}

// A segment is marked when the blocks together cover it whole: 350 to 450 touches two segments and
// marks neither. Invalid blocks are dropped entirely, not trimmed, so 900 to 1100 does not mark
// the segment at 900 although SndNxt is 1000.
TEST(RackTest, WalkSACKMarksWhollyCoveredSegments) {
  struct Case {
    std::string name;
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    std::vector<uint32_t> wantAcked;
  } cases[] = {
      {"two blocks", {{300, 500}, {700, 800}}, {300, 400, 700}},
      {"unsorted blocks", {{700, 800}, {300, 500}}, {300, 400, 700}},
      {"partial cover marks nothing", {{350, 450}}, {}},
      {"touching blocks cover a segment together", {{300, 350}, {350, 400}}, {300}},
      {"beyond SndNxt ignored", {{900, 1100}}, {}},
      {"inverted ignored", {{500, 300}}, {}},
      {"at SndUna ignored", {{0, 100}, {200, 300}}, {200}},
  };
  for (uint32_t iss : kIsses) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " iss=" + std::to_string(iss));
      RackFixture f(iss);
      f.sendSpaced(10, {});
      f.s.clock.Advance(milliseconds(20));
      std::vector<header::SACKBlock> blocks;
      for (auto [a, b] : c.blocks) blocks.push_back(f.s.block(a, b));
      segmentPtr ack = f.s.ackSeg(0, blocks);
      EXPECT_FALSE(f.rc.walkSACK(ack.get()));
      std::vector<uint32_t> acked;
      for (segment* s = f.s.sndWriteList().Front(); s != nullptr; s = s->Next()) {
        if (s->acked) acked.push_back(s->sequenceNumber.raw() - iss);
      }
      EXPECT_EQ(acked, c.wantAcked);
      EXPECT_EQ(f.s.sackedOut(), static_cast<int64_t>(c.wantAcked.size()));
      if (!c.wantAcked.empty()) {
        EXPECT_EQ(f.rc.RTT, milliseconds(20));
        // The expected offsets are in ascending order, so the last one is the highest segment and
        // FACK is its end, also when the blocks came unsorted.
        EXPECT_EQ(f.rc.FACK, f.s.rel(c.wantAcked.back() + 100));
      }
      // Walking the same ACK again counts nothing twice.
      EXPECT_FALSE(f.rc.walkSACK(ack.get()));
      EXPECT_EQ(f.s.sackedOut(), static_cast<int64_t>(c.wantAcked.size()));
    }
  }
}

TEST(RackTest, WalkSACKLeavesTheDSACKBlockOut) {
  RackFixture f;
  f.sendSpaced(10, {});
  f.s.ackTo(200);
  // First block below the ACK: a duplicate report.
  EXPECT_TRUE(f.sackAck(200, {f.s.block(0, 100), f.s.block(400, 500)}));
  EXPECT_TRUE(f.rc.DSACKSeen);
  EXPECT_TRUE(f.s.at(400)->acked);
  // Just the segment at 400 counts; the duplicate block describes data already acknowledged and
  // must not add to the packets held by the receiver.
  EXPECT_EQ(f.s.sackedOut(), 1);
  // First block inside the second.
  EXPECT_TRUE(f.sackAck(200, {f.s.block(600, 700), f.s.block(500, 800)}));
  EXPECT_TRUE(f.s.at(500)->acked);
  EXPECT_TRUE(f.s.at(700)->acked);
  // An ordinary ACK clears the flag.
  EXPECT_FALSE(f.sackAck(200, {f.s.block(800, 900)}));
  EXPECT_FALSE(f.rc.DSACKSeen);
}

// With five packets outstanding, a congestion window of 6 admits one retransmission and 5 admits
// none. The segment at 100 is marked lost but has since been SACKed, so its mark is cleared and it
// uses none of that room.
TEST(RackTest, DoRecoveryRetransmitsLostWithinTheWindow) {
  struct Case {
    std::string name;
    int64_t cwnd;
    std::vector<xmit> want;
  } cases[] = {
      {"room for all", 100, {{200, 100}, {300, 100}}},
      {"room for one", 6, {{200, 100}}},
      {"no room", 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RackFixture f;
    f.sendSpaced(5, milliseconds(1));  // Outstanding 5
    f.s.startRecovery();
    f.s.cwnd().SndCwnd = c.cwnd;
    for (uint32_t r : {100u, 200u, 300u}) f.s.at(r)->lost = true;
    f.s.sackScoreboard().Insert(f.s.block(100, 200));  // SACKed since it was marked
    f.rc.DoRecovery(nullptr, false);
    EXPECT_EQ(showXmits(f.s.takeLog()), showXmits(c.want));
    EXPECT_FALSE(f.s.at(100)->lost);
    EXPECT_EQ(f.s.cwnd().Outstanding, 5 + static_cast<int64_t>(c.want.size()));
    ASSERT_EQ(f.s.postXmits.size(), 1u);
    // The closing call happens even if nothing was sent; its first value says whether anything
    // was. The second is true after recovery and false after a probe.
    EXPECT_EQ(f.s.postXmits[0], std::make_pair(!c.want.empty(), true));
  }
}

// The timeout is two SRTTs, plus 200 ms when a single packet is outstanding, as the peer may delay
// its ACK: 2 x 50 + 200 = 300 ms. Without an SRTT it is 1 s. It never outlasts the time left on
// the retransmission timer, and a timer already past due gives zero, not a negative delay.
TEST(TailLossProbeTest, ProbeTimeout) {
  struct Case {
    std::string name;
    bool inited;
    Duration srtt;
    int64_t outstanding;
    std::optional<Duration> untilResend;
    Duration want;
  } cases[] = {
      {"no RTT sample", false, Duration::zero(), 1, std::nullopt, seconds(1)},
      {"sample flag without SRTT", true, Duration::zero(), 1, std::nullopt, seconds(1)},
      {"one packet, SRTT 50 ms", true, milliseconds(50), 1, std::nullopt, milliseconds(300)},
      {"two packets", true, milliseconds(50), 2, std::nullopt, milliseconds(100)},
      {"nothing outstanding", true, milliseconds(50), 0, std::nullopt, milliseconds(100)},
      {"retransmission timer sooner", true, milliseconds(50), 1, milliseconds(80),
       milliseconds(80)},
      {"retransmission timer later", true, milliseconds(50), 1, milliseconds(500),
       milliseconds(300)},
      {"no sample, timer sooner", false, Duration::zero(), 3, milliseconds(250), milliseconds(250)},
      {"timer already due", true, milliseconds(50), 1, milliseconds(-5), Duration::zero()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probeTimeout(c.inited, c.srtt, c.outstanding, c.untilResend), c.want);
  }
}

TEST(TailLossProbeTest, SchedulePTOReplacesTheRetransmissionTimer) {
  for (bool resendArmed : {false, true}) {
    SCOPED_TRACE(resendArmed);
    RackFixture f;
    f.sendSpaced(1, {});
    setSRTT(f.s.rtt, milliseconds(50));
    if (resendArmed) f.s.resendTarget = f.s.clock.NowMonotonic().Add(milliseconds(150));
    f.rc.schedulePTO();
    // The two timers never run together. The old deadline still has to bound the probe, so 150 ms
    // left on the retransmission timer beats the computed 300 ms.
    EXPECT_FALSE(f.s.resendTarget.has_value());
    ASSERT_TRUE(f.s.probeTimer.has_value());
    EXPECT_EQ(*f.s.probeTimer, resendArmed ? milliseconds(150) : milliseconds(300));
  }
}

// The first case meets each condition and the others break one apiece. SACKed data or an ongoing
// recovery means losses are already being found by other means, so a probe has nothing to add.
TEST(TailLossProbeTest, ShouldSchedulePTO) {
  struct Case {
    std::string name;
    bool rack, sack, sackRecovery, rtoRecovery, sacked;
    bool want;
  } cases[] = {
      {"open with RACK and SACK", true, true, false, false, false, true},
      {"RACK off", false, true, false, false, false, false},
      {"SACK off", true, false, false, false, false, false},
      {"in SACK recovery", true, true, true, false, false, false},
      {"in RTO recovery", true, true, false, true, false, false},
      {"SACKed data", true, true, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RackFixture f;
    f.sendSpaced(3, {});
    f.s.rack = c.rack;
    f.s.sack = c.sack;
    f.s.inSACKRecovery = c.sackRecovery;
    f.s.inRTORecovery = c.rtoRecovery;
    if (c.sacked) f.s.sackScoreboard().Insert(f.s.block(100, 200));
    EXPECT_EQ(f.rc.shouldSchedulePTO(), c.want);
  }
}

// New data draws an ACK just as well as a repeat and wastes nothing, so one queued segment goes
// out and the second stays. As nothing was retransmitted, tlpRxtOut stays false and there is no
// probe to resolve later.
TEST(TailLossProbeTest, ProbeSendsNewDataFirst) {
  RackFixture f;
  f.sendSpaced(3, {});
  f.s.queue(2, kMSS);
  f.rc.probeTimerExpired();
  EXPECT_EQ(showXmits(f.s.takeLog()), showXmits({{300, 100}}));
  EXPECT_FALSE(f.rc.tlpRxtOut);
  EXPECT_EQ(f.s.cwnd().Outstanding, 4);
  ASSERT_NE(f.s.sndWriteNext(), nullptr);
  EXPECT_EQ(f.s.sndWriteNext()->xmitCount, 0u);
  ASSERT_EQ(f.s.postXmits.size(), 1u);
  EXPECT_EQ(f.s.postXmits[0], std::make_pair(true, false));
}

// With no new data, or none that a full window admits, the last segment sent goes again.
// tlpHighRxt records its end, 500, for detectTLPRecovery to compare with later ACKs. While that
// probe is unresolved a second expiry sends nothing, yet still makes the closing call.
TEST(TailLossProbeTest, ProbeRetransmitsTheHighestSegmentOnce) {
  for (bool cwndFull : {false, true}) {
    SCOPED_TRACE(cwndFull);
    RackFixture f;
    f.sendSpaced(5, {});
    if (cwndFull) {
      f.s.queue(1, kMSS);  // new data waits, but the window is full
      f.s.cwnd().SndCwnd = 5;
    }
    f.rc.probeTimerExpired();
    EXPECT_EQ(showXmits(f.s.takeLog()), showXmits({{400, 100}}));
    EXPECT_TRUE(f.rc.tlpRxtOut);
    EXPECT_EQ(f.rc.tlpHighRxt, f.s.rel(500));
    f.rc.probeTimerExpired();
    EXPECT_TRUE(f.s.takeLog().empty());
    ASSERT_EQ(f.s.postXmits.size(), 2u);
    EXPECT_EQ(f.s.postXmits[0], std::make_pair(true, false));
    EXPECT_EQ(f.s.postXmits[1], std::make_pair(false, false));
  }
}

TEST(TailLossProbeTest, ProbeWithNothingSentSendsNothing) {
  RackFixture f;
  f.rc.probeTimerExpired();
  EXPECT_TRUE(f.s.takeLog().empty());
  EXPECT_FALSE(f.rc.tlpRxtOut);
}

// Works out whether the probe repaired a loss or merely duplicated data. An ACK reaching the
// probe's end with a DSACK shows both copies arrived, so there is no congestion response; without
// one, the original was lost and the response is due. ACKs below that end settle nothing.
TEST(TailLossProbeTest, DetectTLPRecovery) {
  struct Case {
    std::string name;
    bool sack;
    bool dupAckAtProbe;  // more data sent after the probe, then a duplicate ACK at its end
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    uint32_t ack;
    bool wantResponse, wantOutstanding;
  } cases[] = {
      {"ACK of the probe with DSACK: the original arrived",
       true,
       false,
       {{400, 500}},
       500,
       false,
       false},
      {"ACK of the probe without DSACK: a real loss", true, false, {}, 500, true, false},
      {"ACK below the probe: still outstanding", true, false, {}, 300, false, true},
      {"duplicate ACK at the probe's end, no SACK beyond: over", true, true, {}, 500, false, false},
      {"duplicate ACK at the probe's end with SACK beyond: a loss",
       true,
       true,
       {{600, 700}},
       500,
       true,
       false},
      {"SACK not permitted", false, false, {}, 500, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RackFixture f;
    f.sendSpaced(5, {});
    f.rc.probeTimerExpired();
    ASSERT_TRUE(f.rc.tlpRxtOut);
    if (c.dupAckAtProbe) {
      f.s.queue(3, kMSS);
      f.s.sendAll();
      // Moves SndUna to 500 first, so the ACK of 500 built below brings nothing new and is a true
      // duplicate, with 500 to 800 still in flight.
      f.s.ackTo(500);
    }
    // Switched after the probe has gone out, so the case without SACK tests detection alone and
    // still has a probe to leave outstanding.
    f.s.sack = c.sack;
    std::vector<header::SACKBlock> blocks;
    for (auto [a, b] : c.blocks) blocks.push_back(f.s.block(a, b));
    segmentPtr ack = f.s.ackSeg(c.ack, blocks);
    f.rc.detectTLPRecovery(f.s.rel(c.ack), ack.get());
    EXPECT_EQ(f.rc.tlpRxtOut, c.wantOutstanding);
    EXPECT_EQ(f.s.cc.lossDetected, c.wantResponse ? 1 : 0);
    EXPECT_EQ(f.s.enters, c.wantResponse ? 1 : 0);
    // Recovery is entered and left within the same call: the probe has already filled the hole,
    // and what remains is the congestion response to the loss.
    EXPECT_EQ(f.s.leaves, c.wantResponse ? 1 : 0);
  }
}

}  // namespace
}  // namespace pkg::tcpip::transport::tcp
