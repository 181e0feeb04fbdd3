/*
 * Checks the window arithmetic of both congestion control algorithms, the round-trip estimator,
 * the receive-buffer tuning rule and NewReno recovery, all without sockets or real time. Most
 * tests run a table of cases and build a fresh state per row, so that no row inherits another's
 * history. The CUBIC tests share a fixture whose fake clock moves when a test advances it, which
 * makes the time since a loss an exact input. Recovery runs against a fake sender that counts
 * calls; its test is one continuous episode, so the order of its steps matters.
 */
#include "pkg/tcpip/transport/tcp/congestion.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "pkg/tcpip/transport/tcp/rcv_autotune.h"
#include "pkg/tcpip/transport/tcp/reno_recovery.h"
#include "pkg/tcpip/transport/tcp/segment.h"

namespace pkg::tcpip::transport::tcp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
constexpr int64_t kNoThreshold = std::numeric_limits<int64_t>::max();

// The algorithms keep raw pointers to these members, so the fixture has to be declared before the
// object under test and outlive it.
struct CCFixture {
  FakeClock clock;
  congestionState cs;
  rttState rtt;
};

TEST(RenoTest, UpdateWindowArithmetic) {
  // The leftover count is taken modulo the window already grown. With window 10 and 8 counted, 3
  // more make 11: one window is crossed, the window becomes 11 and 11 mod 11 leaves 0. With 25
  // acknowledged the window becomes 12 and 25 mod 12 leaves 1.
  struct Case {
    std::string name;
    int64_t cwnd, ssthresh, caAck, acked;
    int64_t wantCwnd, wantCAAck;
  } cases[] = {
      {"slow start without threshold", 10, kNoThreshold, 0, 5, 15, 0},
      {"slow start reaches threshold, rest into avoidance", 8, 10, 0, 5, 10, 3},
      {"slow start stops exactly at threshold", 8, 10, 4, 2, 10, 0},
      {"avoidance below one window", 10, 10, 3, 4, 10, 7},
      {"avoidance crosses one window", 10, 10, 8, 3, 11, 0},
      {"avoidance of two and a half windows", 10, 10, 0, 25, 12, 1},
      {"no packets acknowledged", 5, 10, 2, 0, 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reaching the threshold also clears an earlier avoidance count: the row that starts with 4
    // counted and lands exactly on 10 expects 0.
    congestionState cs{.SndCwnd = c.cwnd, .Ssthresh = c.ssthresh, .SndCAAckCount = c.caAck};
    renoState r(&cs);
    r.Update(c.acked);
    EXPECT_EQ(cs.SndCwnd, c.wantCwnd);
    EXPECT_EQ(cs.SndCAAckCount, c.wantCAAck);
  }
}

TEST(RenoTest, LossAndTimeoutThresholds) {
  struct Case {
    // The threshold is half the packets in flight, rounded down and at least 2: 7 gives 3, while 3
    // and 0 are raised to 2. The window of 20 plays no part in it.
    int64_t outstanding, wantSsthresh;
  } cases[] = {{7, 3}, {3, 2}, {0, 2}, {100, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outstanding);
    congestionState cs{.SndCwnd = 20, .Outstanding = c.outstanding};
    renoState r(&cs);
    r.HandleLossDetected();
    EXPECT_EQ(cs.Ssthresh, c.wantSsthresh);
    EXPECT_EQ(cs.SndCwnd, 20);  // the sender, not reno, sets the window for recovery
    // Outstanding has not changed between the two calls, so the timeout arrives at the same
    // threshold instead of halving it a second time.
    r.HandleRTOExpired();
    EXPECT_EQ(cs.Ssthresh, c.wantSsthresh);
    EXPECT_EQ(cs.SndCwnd, 1);
  }
}

TEST(CubicTest, SlowStartStopsAtThresholdAndCentresTheCurve) {
  CCFixture f;
  f.cs = {.SndCwnd = 8, .Ssthresh = 10};
  cubicState c(&f.cs, &f.rtt, &f.clock);
  // Moves the clock away from the construction time, so that the check of T below proves the curve
  // starts when slow start ended.
  f.clock.Advance(seconds(3));
  c.Update(5);
  EXPECT_EQ(f.cs.SndCwnd, 10);
  EXPECT_EQ(f.cs.SndCAAckCount, 0);  // the 3 left over are dropped
  EXPECT_EQ(c.state().WMax, 10);
  EXPECT_EQ(c.state().K, 0);
  EXPECT_EQ(c.state().T, f.clock.NowMonotonic());
}

TEST(CubicTest, LossWithFastConvergence) {
  // A loss below the previous maximum lowers the new WMax further: with 30 before and a window of
  // 20, it is 20 x (1 + 0.7) / 2 = 17. WLastMax still records the real 20.
  struct Case {
    std::string name;
    double prevWMax;
    double wantWMax, wantWLastMax;
  } cases[] = {
      {"first loss", 0, 20, 20},
      {"window below the previous maximum", 30, 17, 20},
      {"window above the previous maximum", 15, 20, 20},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CCFixture f;
    f.cs.SndCwnd = 20;
    cubicState c(&f.cs, &f.rtt, &f.clock);
    // The loss handler takes the current WMax as the previous maximum, so the row's value is
    // planted here and not in WLastMax.
    c.stateForTesting().WMax = k.prevWMax;
    c.HandleLossDetected();
    EXPECT_EQ(f.cs.Ssthresh, 14);
    EXPECT_DOUBLE_EQ(c.state().WMax, k.wantWMax);
    EXPECT_DOUBLE_EQ(c.state().WLastMax, k.wantWLastMax);
    // K is the time in seconds the curve needs to climb back to WMax after the cut; for WMax 20 it
    // is cbrt(15), about 2.466.
    EXPECT_DOUBLE_EQ(c.state().K, std::cbrt(0.3 * k.wantWMax / 0.4));
    EXPECT_EQ(c.numCongestionEvents(), 1);
    EXPECT_EQ(f.cs.SndCwnd, 20);
  }
}

TEST(CubicTest, TimeoutForgetsLossesAndSmallWindowsKeepThresholdTwo) {
  CCFixture f;
  f.cs.SndCwnd = 2;
  cubicState c(&f.cs, &f.rtt, &f.clock);
  c.HandleLossDetected();
  EXPECT_EQ(f.cs.Ssthresh, 2);  // 2 x 0.7 = 1.4, at least 2
  c.HandleRTOExpired();
  EXPECT_EQ(f.cs.SndCwnd, 1);
  EXPECT_EQ(c.numCongestionEvents(), 0);
  // The next end of slow start recentres the curve on the window reached.
  f.cs.Ssthresh = 6;
  // Ten packets would carry the window from 1 to 11, but slow start stops at 6 and the rest is
  // dropped.
  c.Update(10);
  EXPECT_EQ(f.cs.SndCwnd, 6);
  EXPECT_EQ(c.state().WMax, 6);
}

TEST(CubicTest, FriendlyRegionRightAfterLoss) {
  CCFixture f;
  f.cs.SndCwnd = 20;
  cubicState c(&f.cs, &f.rtt, &f.clock);
  c.HandleLossDetected();  // WMax 20, K = cbrt(15)
  f.clock.Advance(seconds(1));
  // WC = 0.4 (1 - 2.466)^3 + 20 = 18.7; WEst = 14 + (0.3 / 1.7 x 3) x 100 = 66.9.
  EXPECT_EQ(c.getCwnd(1, 14, milliseconds(10)), 66);
  EXPECT_GT(c.state().WEst, c.state().WC);
}

TEST(CubicTest, FarFromLossFollowsTheCurve) {
  CCFixture f;
  f.cs.SndCwnd = 20;
  cubicState c(&f.cs, &f.rtt, &f.clock);
  c.HandleLossDetected();
  f.clock.Advance(seconds(10));
  const int64_t w = c.getCwnd(20, 20, seconds(1));
  // The target one RTT ahead is 0.4 (11 - 2.466)^3 + 20 = 268.6; each of twenty ACKs moves the
  // window by (target - w) / w (to about 94), far above the friendly estimate of 19, never past
  // the target.
  EXPECT_GT(w, 90);
  EXPECT_LE(w, 268);
  EXPECT_GT(c.state().WC, c.state().WEst);
}

TEST(CubicTest, ExtremeInputsStayInRange) {
  // A tiny SRTT makes the friendly estimate huge, and a week makes the cubic term about 0.4 x
  // 604800^3 = 8.8e16, far above kMaxCwnd. Both must end in the clamp and not in an overflowing
  // conversion.
  struct Case {
    std::string name;
    Duration sinceLoss;
    Duration srtt;
    int64_t cwnd, acked;
  } cases[] = {
      {"no RTT sample yet, at the loss", Duration(0), Duration(0), 14, 1},
      {"no RTT sample yet, later", seconds(5), Duration(0), 14, 3},
      {"one nanosecond RTT", seconds(100), Duration(1), 14, 1},
      {"a week after the loss", std::chrono::hours(24 * 7), milliseconds(1), 1000, 1000},
      {"minimum window", Duration(0), Duration(0), 1, 100},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CCFixture f;
    f.cs.SndCwnd = 20;
    cubicState c(&f.cs, &f.rtt, &f.clock);
    c.HandleLossDetected();
    f.clock.Advance(k.sinceLoss);
    const int64_t w = c.getCwnd(k.acked, k.cwnd, k.srtt);
    EXPECT_GE(w, 1);
    EXPECT_LE(w, kMaxCwnd);
    EXPECT_FALSE(std::isnan(c.state().WC));
  }
}

TEST(CubicTest, UpdateWithoutRTTSampleInAvoidance) {
  CCFixture f;
  f.cs = {.SndCwnd = 10, .Ssthresh = 10};
  cubicState c(&f.cs, &f.rtt, &f.clock);
  // No RTT sample is fed, so SRTT stays 0 through all 50 rounds. The window starts at the
  // threshold, which sends even the first call down the avoidance path.
  for (int i = 0; i < 50; i++) {
    c.Update(10);
    f.clock.Advance(milliseconds(100));
  }
  EXPECT_GE(f.cs.SndCwnd, 10);
  EXPECT_LE(f.cs.SndCwnd, kMaxCwnd);
}

TEST(CubicTest, FactoryChoosesByName) {
  CCFixture f;
  // The temporary owner lives until the end of the full expression, so the cast pointer is
  // compared before its object is destroyed.
  EXPECT_NE(dynamic_cast<cubicState*>(newCongestionControl("cubic", &f.cs, &f.rtt, &f.clock).get()),
            nullptr);
  for (const char* n : {"reno", "", "bbr"}) {
    SCOPED_TRACE(n);
    EXPECT_NE(dynamic_cast<renoState*>(newCongestionControl(n, &f.cs, &f.rtt, &f.clock).get()),
              nullptr);
  }
}

TEST(CwndFromFloatTest, Boundaries) {
  // The fallback passed below is 7, which no other row expects, so a 7 can come from the NaN case
  // alone.
  struct Case {
    double in;
    int64_t want;
  } cases[] = {
      {std::nan(""), 7},
      {std::numeric_limits<double>::infinity(), kMaxCwnd},
      {-std::numeric_limits<double>::infinity(), 1},
      {-5, 1},
      {0.5, 1},
      {1.9, 1},
      {66.9, 66},
      {1e300, kMaxCwnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cwndFromFloat(c.in, 7), c.want);
  }
}

TEST(RTTTest, EstimatorAndBounds) {
  const Duration minRTO = milliseconds(200), maxRTO = seconds(120);
  // A first sample r sets SRTT to r and the variance to r / 2, so the RTO is r + 4 x r / 2: 100 ms
  // gives 300 ms. A second sample of 200 ms moves the variance to 3/4 x 50 + 1/4 x 100 = 62.5 ms
  // and SRTT to 112.5 ms, hence 362.5 ms.
  struct Case {
    std::string name;
    std::vector<Duration> samples;
    bool ts;
    Duration wantSRTT, wantRTO;
  } cases[] = {
      {"first sample", {milliseconds(100)}, false, milliseconds(100), milliseconds(300)},
      {"small first sample is raised to the minimum RTO",
       {milliseconds(10)},
       false,
       milliseconds(10),
       milliseconds(200)},
      {"zero sample keeps SRTT at 1 ms", {Duration(0)}, false, milliseconds(1), milliseconds(200)},
      {"huge sample is capped", {std::chrono::hours(1)}, false, std::chrono::hours(1), maxRTO},
      {"second sample without timestamps",
       {milliseconds(100), milliseconds(200)},
       false,
       milliseconds(112) + std::chrono::microseconds(500),
       milliseconds(362) + std::chrono::microseconds(500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rttState r;
    std::optional<Duration> rto;
    for (Duration s : c.samples) rto = r.update(s, c.ts, 4, minRTO, maxRTO);
    ASSERT_TRUE(rto.has_value());
    EXPECT_EQ(r.srtt(), c.wantSRTT);
    EXPECT_EQ(*rto, c.wantRTO);
  }
}

TEST(RTTTest, TimestampSampleWithNothingOutstandingIsIgnored) {
  rttState r;
  ASSERT_TRUE(r.update(milliseconds(100), true, 1, milliseconds(200), seconds(120)));
  EXPECT_FALSE(r.update(milliseconds(900), true, 0, milliseconds(200), seconds(120)));
  EXPECT_EQ(r.srtt(), milliseconds(100));
  // With 8 outstanding the gain is 1/8 of 1/4: SRTT moves 1/32 of the way.
  ASSERT_TRUE(r.update(milliseconds(420), true, 8, milliseconds(200), seconds(120)));
  // (420 - 100) / 32 = 10 ms on top of 100 ms; this also shows that the refused 900 ms sample left
  // no trace.
  EXPECT_EQ(r.srtt(), milliseconds(110));
}

TEST(EchoedRTTTest, OnlyEchoesOfTimestampsWeSent) {
  // Both ends of the range count as inside, and comparisons wrap modulo 2^32. In the wrapped row
  // the range runs from 0xfffffff0 through 0 to 0x10, so an echo of 5 is valid and gives 0x20 -
  // 0x5 = 27 ms.
  struct Case {
    std::string name;
    uint32_t now, ecr, oldest, newest;
    std::optional<Duration> want;
  } cases[] = {
      {"echo of the newest", 1100, 1000, 900, 1000, milliseconds(100)},
      {"echo of the oldest", 1100, 900, 900, 1000, milliseconds(200)},
      {"zero echo", 1100, 0, 900, 1000, std::nullopt},
      {"from the future", 1100, 1001, 900, 1000, std::nullopt},
      {"far future (would read as 49 days)", 1100, 1200, 900, 1000, std::nullopt},
      {"older than anything outstanding", 1100, 899, 900, 1000, std::nullopt},
      {"across the wrap", 0x20, 0x5, 0xfffffff0u, 0x10, milliseconds(0x1b)},
      {"before the wrapped range", 0x20, 0xffffffe0u, 0xfffffff0u, 0x10, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(echoedRTT(c.now, c.ecr, c.oldest, c.newest), c.want);
  }
}

TEST(AutoTuneTest, Rounds) {
  constexpr int64_t kMax = 4 << 20;
  // The base rule is W = 2 x bytes read + 16 x MSS: 200000 + 23360 = 223360. When the bytes read
  // double from 10000 to 20000, W is 63360 and twice the growth adds 2 x 63360, which makes
  // 190080. A result below the current size, the fourth value, gives nullopt.
  struct Case {
    std::string name;
    autoTuneRound r;
    std::optional<int64_t> want;
  } cases[] = {
      {"no previous round: base rule, no division", {100000, 0, 1460, 65536, kMax}, 223360},
      {"reader slowed down", {1000, 2000, 1460, 65536, kMax}, std::nullopt},
      {"nothing read", {0, 0, 1460, 65536, kMax}, std::nullopt},
      {"doubled: W = 2C+16m plus twice the growth", {20000, 10000, 1460, 1000, kMax}, 190080},
      {"floor of 20 MSS", {100, 0, 1460, 1000, kMax}, 29200},
      {"capped at the maximum", {3 << 20, 1, 1460, 65536, kMax}, kMax},
      {"gigabytes per round do not overflow", {int64_t{1} << 40, 1, 65535, 0, kMax}, kMax},
      {"never shrinks", {100000, 0, 1460, 1 << 20, kMax}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(autoTunedReceiveBufferSize(c.r), c.want);
  }
}

// A sender with just the state recovery works on.
class FakeSender : public recoverySender {
 public:
  seqnum::Value sndUna() const override { return una; }
  seqnum::Value sndNxt() const override { return nxt; }
  seqnum::Size sndWnd() const override { return wnd; }
  congestionState& cwnd() override { return cs; }
  fastRecoveryState& fastRecovery() override { return fr; }
  int& dupAckCount() override { return dupAcks; }
  void resendSegment() override { resent++; }
  void sendData() override { sent++; }

  seqnum::Value una{1000}, nxt{20000};
  seqnum::Size wnd = 65535;
  congestionState cs;
  fastRecoveryState fr;
  // Starts above 0 so that a reset by the recovery code is visible.
  int dupAcks = 3;
  int resent = 0, sent = 0;
};

// The result owns the segment; callers pass `.get()` of the temporary, which lives until
// DoRecovery has returned.
segmentPtr Ack(uint32_t ack, seqnum::Size window, uint8_t flags = header::TCPFlagAck) {
  segmentPtr s(newSegment());
  s->ackNumber = seqnum::Value(ack);
  s->window = window;
  s->flags = flags;
  return s;
}

TEST(RenoRecoveryTest, InflationPartialAcksAndIgnoredSegments) {
  FakeSender s;
  s.cs.SndCwnd = 8;
  // Last is one below SndNxt, and MaxCwnd leaves room for two inflations above 8.
  s.fr = {.Active = true, .Last = seqnum::Value(19999), .MaxCwnd = 10};
  renoRecovery rr(&s);

  rr.DoRecovery(Ack(1000, 65535).get(), /*fastRetransmit=*/true);
  EXPECT_EQ(s.resent, 1);
  EXPECT_EQ(s.sent, 1);
  EXPECT_EQ(s.dupAcks, 0);
  EXPECT_EQ(s.fr.First, seqnum::Value(1000));
  EXPECT_EQ(s.cs.SndCwnd, 8);  // not inflated for the ACK that began the episode

  for (int i = 0; i < 4; i++) rr.DoRecovery(Ack(1000, 65535).get(), false);
  EXPECT_EQ(s.cs.SndCwnd, 10);  // +1 per duplicate, up to MaxCwnd
  EXPECT_EQ(s.resent, 1);

  struct Ignored {
    std::string name;
    uint32_t ack;
    seqnum::Size window;
    uint8_t flags;
  } ignored[] = {
      {"below SndUna", 999, 65535, header::TCPFlagAck},
      {"beyond SndNxt", 20001, 65535, header::TCPFlagAck},
      {"window update", 1000, 30000, header::TCPFlagAck},
      {"carries FIN", 1000, 65535, header::TCPFlagAck | header::TCPFlagFin},
  };
  for (const Ignored& i : ignored) {
    SCOPED_TRACE(i.name);
    // One below MaxCwnd, so that a segment wrongly counted as a duplicate would show as 10 instead
    // of being hidden by the cap.
    s.cs.SndCwnd = 9;
    rr.DoRecovery(Ack(i.ack, i.window, i.flags).get(), false);
    EXPECT_EQ(s.cs.SndCwnd, 9);
    EXPECT_EQ(s.resent, 1);
  }

  // A partial ACK retransmits the next hole, without inflating.
  s.una = seqnum::Value(5000);
  s.dupAcks = 2;
  // The acknowledgement advances from 1000 to 5000 but stays below Last, so the episode goes on:
  // one more segment is resent and First moves to 5000.
  rr.DoRecovery(Ack(5000, 65535).get(), false);
  EXPECT_EQ(s.resent, 2);
  EXPECT_EQ(s.sent, 2);
  EXPECT_EQ(s.fr.First, seqnum::Value(5000));
  EXPECT_EQ(s.dupAcks, 0);
  EXPECT_EQ(s.cs.SndCwnd, 9);
}

}  // namespace
}  // namespace pkg::tcpip::transport::tcp
