#include "pkg/tcpip/transport/tcp/sack_recovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/tcpip/transport/tcp/sack_sender_test_util.h"

namespace pkg::tcpip::transport::tcp {
namespace {

constexpr int kMSS = 100;
// Initial sequence numbers: one far from the wrap, one whose window crosses it.
constexpr uint32_t kIsses[] = {1000, 0xfffffe00u};

struct Rel {
  uint32_t start, end;
};

void sackRanges(fakeSACKSender& s, const std::vector<Rel>& ranges) {
  for (const Rel& r : ranges) s.sackScoreboard().Insert(s.block(r.start, r.end));
}

TEST(SetPipeTest, CountsPiecesNotSACKedNotLostAndRetransmitted) {
  struct Case {
    std::string name;
    std::vector<Rel> sacked;
    int64_t want;
  } cases[] = {
      // Ten segments of 100 bytes in flight; HighRxt is SndUna (the first byte).
      {"nothing SACKed: all in flight, the first counted twice", {}, 11},
      {"tail SACKed: the three holes are lost", {{300, 1000}}, 1},
      {"one small range: nothing lost", {{200, 300}}, 10},
      {"three ranges: the lowest holes are lost", {{100, 200}, {300, 400}, {500, 600}}, 6},
  };
  for (uint32_t iss : kIsses) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " iss=" + std::to_string(iss));
      fakeSACKSender s(iss, kMSS);
      s.queue(10, kMSS);
      s.sendAll();
      s.startRecovery();
      sackRanges(s, c.sacked);
      setPipe(s);
      EXPECT_EQ(s.cwnd().Outstanding, c.want);
    }
  }
}

TEST(SetPipeTest, OnlyInSACKRecovery) {
  for (bool sack : {false, true}) {
    SCOPED_TRACE(sack);
    fakeSACKSender s(1000, kMSS);
    s.sack = sack;
    s.queue(4, kMSS);
    s.sendAll();
    s.cwnd().Outstanding = 42;
    setPipe(s);  // not in fast recovery: unchanged
    EXPECT_EQ(s.cwnd().Outstanding, 42);
    s.startRecovery();
    setPipe(s);
    EXPECT_EQ(s.cwnd().Outstanding, sack ? 5 : 42);
  }
}

TEST(SetPipeTest, LargeSegmentsCountInSMSSPieces) {
  // Segments of 300 bytes after the SMSS dropped to 100 (a smaller path MTU).
  fakeSACKSender s(1000, 300);
  s.queue(3, 300);
  s.sendAll();
  s.sackScoreboard().SetSMSS(100);
  s.startRecovery();
  setPipe(s);
  // Nine pieces, and only the piece at HighRxt twice.
  EXPECT_EQ(s.cwnd().Outstanding, 10);
  s.sackScoreboard().Insert(s.block(400, 600));
  setPipe(s);
  // Pieces [0,400) are lost (200 SACKed bytes above), [600,900) are in flight.
  EXPECT_EQ(s.cwnd().Outstanding, 1 + 3);
}

TEST(NextSegTest, Rules) {
  struct Case {
    std::string name;
    std::vector<Rel> sacked;
    uint32_t ackTo;    // cumulative ACK before the call (0: none)
    int unsent;        // segments queued but not sent
    uint32_t highRxt;  // relative HighRxt (0 = SndUna at entry)
    int wantSeq;       // relative sequence of the chosen segment; -1 none
    bool wantRescue;
    int wantHintSeq;  // -1: null hint
  } cases[] = {
      {"rule 1: first lost hole above HighRxt", {{300, 1000}}, 0, 0, 99, 100, false, 200},
      {"rule 1 skips what HighRxt covers", {{300, 1000}}, 0, 0, 199, 200, false, 300},
      {"the hole at SndUna is resent by the fast retransmit, not rule 1",
       {{300, 1000}},
       0,
       0,
       0,
       100,
       false,
       200},
      {"rule 2: new data before a hole that is not lost", {{300, 400}}, 0, 2, 99, 1000, false, -1},
      {"rule 3: a hole below the highest SACK that is not lost",
       {{300, 400}},
       0,
       0,
       99,
       100,
       false,
       200},
      {"rule 1 wins over rule 2", {{300, 1000}}, 0, 2, 99, 100, false, 200},
      {"rule 4: rescue the highest unSACKed after a partial ACK", {}, 200, 0, 99, 900, true, -1},
      {"rule 4 skips a SACKed tail", {{900, 1000}}, 200, 0, 899, 800, true, -1},
      {"nothing when all holes are retransmitted and no rescue",
       {{300, 1000}},
       0,
       0,
       299,
       -1,
       false,
       -1},
  };
  for (uint32_t iss : kIsses) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " iss=" + std::to_string(iss));
      fakeSACKSender s(iss, kMSS);
      s.queue(10, kMSS);
      s.sendAll();
      s.queue(c.unsent, kMSS);
      s.startRecovery();
      s.fastRecovery().HighRxt = s.rel(c.highRxt);
      s.fastRecovery().RescueRxt = s.rel(99);
      sackRanges(s, c.sacked);
      if (c.ackTo != 0) s.ackTo(c.ackTo);
      const nextSegResult r = nextSeg(s, s.sndWriteList().Front());
      if (c.wantSeq < 0) {
        EXPECT_EQ(r.next, nullptr);
        continue;
      }
      ASSERT_NE(r.next, nullptr);
      if (c.wantSeq == 1000) {
        // New data: the next segment never sent (its sequence number comes when it is sent).
        EXPECT_EQ(r.next, s.sndWriteNext());
        EXPECT_EQ(r.next->flags, 0);
      } else {
        EXPECT_EQ(r.next->sequenceNumber.raw() - iss, static_cast<uint32_t>(c.wantSeq));
      }
      EXPECT_EQ(r.rescue, c.wantRescue);
      if (c.wantHintSeq < 0) {
        EXPECT_EQ(r.hint, nullptr);
      } else {
        ASSERT_NE(r.hint, nullptr);
        EXPECT_EQ(r.hint->sequenceNumber.raw() - iss, static_cast<uint32_t>(c.wantHintSeq));
      }
    }
  }
}

TEST(NextSegTest, SplitsLargeHolesToSMSS) {
  fakeSACKSender s(1000, 400);
  s.queue(2, 400);
  s.sendAll();
  s.sackScoreboard().SetSMSS(100);
  s.startRecovery();
  s.fastRecovery().HighRxt = s.rel(99);
  sackRanges(s, {{400, 800}});
  const nextSegResult r = nextSeg(s, s.sndWriteList().Front());
  ASSERT_NE(r.next, nullptr);
  EXPECT_EQ(r.next->sequenceNumber, s.rel(100));
  EXPECT_EQ(r.next->payloadSize(), 100);
  EXPECT_EQ(s.at(0)->payloadSize(), 100);
}

struct RecoveryFixture {
  explicit RecoveryFixture(uint32_t iss, int segs = 10) : s(iss, kMSS), sr(&s) {
    s.queue(segs, kMSS);
    s.sendAll();
    s.takeLog();
    s.startRecovery();
  }
  fakeSACKSender s;
  sackRecovery sr;
};

TEST(SACKRecoveryTest, FastRetransmitThenHolesWithinCwnd) {
  struct Case {
    std::string name;
    int64_t cwnd;
    std::vector<xmit> want;
  } cases[] = {
      {"window for every hole", 10, {{0, 100}, {100, 100}, {200, 100}}},
      {"window for one more", 2, {{0, 100}, {100, 100}}},
      {"window full after the fast retransmit", 1, {{0, 100}}},
  };
  for (uint32_t iss : kIsses) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " iss=" + std::to_string(iss));
      RecoveryFixture f(iss);
      f.s.cwnd().SndCwnd = c.cwnd;
      segmentPtr ack = f.s.ackSeg(0, {f.s.block(300, 1000)});
      insertReceivedSACKBlocks(&f.s.sackScoreboard(), ack->parsedOptions.SACKBlocks, ack->ackNumber,
                               f.s.sndUna(), f.s.sndNxt());
      f.sr.DoRecovery(ack.get(), /*fastRetransmit=*/true);
      EXPECT_EQ(showXmits(f.s.takeLog()), showXmits(c.want));
      EXPECT_EQ(f.s.resends, 1);
      ASSERT_EQ(f.s.postXmits.size(), 1u);
      // Only what the round itself sent counts (the fast retransmit is the sender's).
      EXPECT_EQ(f.s.postXmits[0], std::make_pair(c.want.size() > 1, true));
      EXPECT_LE(f.s.cwnd().Outstanding, std::max<int64_t>(c.cwnd, 1));
      // HighRxt marks the last byte retransmitted.
      EXPECT_EQ(f.s.fastRecovery().HighRxt, f.s.rel(c.want.back().seq + 99));
    }
  }
}

TEST(SACKRecoveryTest, NewDataAfterTheHoles) {
  RecoveryFixture f(1000);
  f.s.queue(3, kMSS);
  f.s.cwnd().SndCwnd = 4;
  sackRanges(f.s, {{300, 1000}});
  segmentPtr ack = f.s.ackSeg(0, {});
  f.sr.DoRecovery(ack.get(), true);
  // The fast retransmit, the two lost holes, then new data while the window allows.
  EXPECT_EQ(showXmits(f.s.takeLog()), showXmits({{0, 100}, {100, 100}, {200, 100}, {1000, 100}}));
  EXPECT_EQ(f.s.sndNxt(), f.s.rel(1100));
  ASSERT_NE(f.s.sndWriteNext(), nullptr);
  EXPECT_EQ(f.s.sndWriteNext()->xmitCount, 0u);
}

TEST(SACKRecoveryTest, RescueRetransmissionOncePerEpisode) {
  for (uint32_t iss : kIsses) {
    SCOPED_TRACE(iss);
    RecoveryFixture f(iss);
    segmentPtr first = f.s.ackSeg(0, {});
    f.sr.DoRecovery(first.get(), true);  // the fast retransmit of [0, 100)
    EXPECT_EQ(showXmits(f.s.takeLog()), showXmits({{0, 100}}));
    // A partial ACK without SACK information: nothing is known lost, so the highest segment is
    // sent once as the rescue.
    f.s.ackTo(200);
    f.s.cwnd().SndCwnd = 20;
    segmentPtr partial = f.s.ackSeg(200, {});
    f.sr.DoRecovery(partial.get(), false);
    EXPECT_EQ(showXmits(f.s.takeLog()), showXmits({{900, 100}}));
    EXPECT_EQ(f.s.fastRecovery().RescueRxt, f.s.fastRecovery().Last);
    segmentPtr again = f.s.ackSeg(200, {});
    f.sr.DoRecovery(again.get(), false);
    EXPECT_TRUE(f.s.takeLog().empty());
  }
}

TEST(SACKRecoveryTest, AckOutsideTheWindowSendsNothing) {
  RecoveryFixture f(1000);
  sackRanges(f.s, {{300, 1000}});
  for (uint32_t ack : {1001u, 0xfffffff0u}) {
    SCOPED_TRACE(ack);
    segmentPtr seg = f.s.ackSeg(ack, {});
    f.sr.DoRecovery(seg.get(), false);
    EXPECT_TRUE(f.s.takeLog().empty());
    EXPECT_TRUE(f.s.postXmits.empty());
  }
}

TEST(SACKRecoveryTest, EverythingSACKedWithHugeWindowStops) {
  RecoveryFixture f(0xffffff00u);
  f.s.cwnd().SndCwnd = kMaxCwnd;
  f.s.fastRecovery().RescueRxt = f.s.fastRecovery().Last;  // rescue already used
  sackRanges(f.s, {{100, 1000}});
  segmentPtr ack = f.s.ackSeg(0, {});
  f.sr.DoRecovery(ack.get(), true);
  EXPECT_EQ(showXmits(f.s.takeLog()), showXmits({{0, 100}}));
}

}  // namespace
}  // namespace pkg::tcpip::transport::tcp
