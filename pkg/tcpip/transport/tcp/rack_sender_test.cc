// RACK loss detection and tail-loss probes in the real sender, between two stacks on the test
// links and a fake clock: the data segments of the sending stack are held back and delivered by
// the test in the order and at the (fake) times it chooses, so that RTTs, reordering and losses
// are exact. The receiving stack's ACKs go back at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/transport/tcp/endpoint.h"
#include "pkg/tcpip/transport/tcp/tcp_harness_test_util.h"
#include "pkg/tcpip/transport/tcp/tcp_test_util.h"

namespace pkg::tcpip::transport::tcp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Eventually;
using testing::Frame;
using testing::Host;
using testing::SpanPayloader;

const Address kA = AddrFrom4({192, 0, 2, 1});
const Address kB = AddrFrom4({192, 0, 2, 2});

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

class RackSenderTest : public ::testing::Test {
 protected:
  RackSenderTest() : clock(std::make_shared<FakeClock>()), a(clock, kA), b(clock, kB) {
    clock->Advance(seconds(1));  // away from the clock's zero, which stands for "no time"
    a.ConnectTo(&b);
    b.ConnectTo(&a);
    // The sending stack's data segments wait for the test while `holding`.
    auto orig = b.link->onWrite;
    b.link->onWrite = [this, orig](std::vector<uint8_t> bytes) {
      const Frame f = Frame::Decode(bytes, {});
      {
        std::lock_guard g(mu_);
        if (f.payload > 0) dataSeqs_.push_back(f.seq);
        if (f.payload > 0 && holding_) {
          held_.push_back(std::move(bytes));
          return;
        }
      }
      orig(std::move(bytes));
    };
    l = a.NewEndpoint(&lq);
    EXPECT_EQ(l->Bind({0, kA, 80, {}}), kNoError);
    EXPECT_EQ(l->Listen(16), kNoError);
  }
  ~RackSenderTest() override {
    a.StopDelivery();
    b.StopDelivery();
    Drop();
    l->Close();
  }
  void Drop() {
    if (c) c->Abort();
    if (s) s->Abort();
    c.reset();
    s.reset();
  }

  // Runs `f` with the sender's endpoint lock held.
  template <class F>
  auto Locked(F f) {
    c->LockUser();
    auto r = f();
    c->UnlockUser();
    return r;
  }

  // c on b (the sender under test) connected to s on a, with SACK offered by both stacks when
  // `sack` and the sender's stack set to `recovery`.
  void Establish(bool sack, int32_t recovery) {
    for (Host* h : {&a, &b}) {
      TCPSACKEnabled o;
      o.value = sack;
      ASSERT_EQ(h->proto->SetOption(o), kNoError);
    }
    TCPRecovery r;
    r.value = recovery;
    ASSERT_EQ(b.proto->SetOption(r), kNoError);
    c = b.NewEndpoint(&cq);
    ASSERT_EQ(c->Connect({0, kA, 80, {}}), ErrConnectStarted);
    ASSERT_TRUE(Eventually([&] { return l->Readiness(waiter::ReadableMask) != 0; }));
    s = std::static_pointer_cast<endpoint>(l->Accept(nullptr)->endpoint);
    ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateEstablished; }));
    testing::Settle(c.get());
    testing::Settle(s.get());
    base_ = Locked([&] { return c->snd->SndNxt.raw(); });
    {
      std::lock_guard g(mu_);
      held_.clear();
      dataSeqs_.clear();
    }
    got_.clear();
  }

  void Hold(bool on) {
    std::lock_guard g(mu_);
    holding_ = on;
  }
  size_t HeldCount() {
    std::lock_guard g(mu_);
    return held_.size();
  }
  // Every data segment c sent (held or not), by sequence number relative to the first byte.
  std::vector<uint32_t> DataSent() {
    std::lock_guard g(mu_);
    std::vector<uint32_t> v;
    for (uint32_t q : dataSeqs_) v.push_back(q - base_);
    return v;
  }
  // Hands held segment i to the receiving stack now.
  void Release(size_t i) {
    std::vector<uint8_t> bytes;
    {
      std::lock_guard g(mu_);
      bytes = held_.at(i);
    }
    a.link->Deliver(bytes);
  }
  // Waits until c has processed ACKs up to `rel` bytes of data.
  bool WaitAcked(uint32_t rel) {
    return Eventually([&] { return Locked([&] { return c->snd->SndUna.raw() == base_ + rel; }); });
  }
  // Waits until c has taken SACK information covering `bytes`.
  bool WaitSACKed(uint32_t bytes) {
    return Eventually([&] { return Locked([&] { return c->snd->scoreboard.Sacked() == bytes; }); });
  }
  bool WriteAll(std::span<const uint8_t> d) {
    SpanPayloader p(d);
    auto n = c->Write(p, {});
    return n.has_value() && *n == static_cast<int64_t>(d.size());
  }
  // Reads what s has into got_; true once `n` bytes arrived.
  bool Received(size_t n) {
    uint8_t buf[65536];
    for (;;) {
      SliceWriter w(buf);
      auto r = s->Read(w, {});
      if (!r.has_value() || r->count == 0) break;
      got_.insert(got_.end(), buf, buf + r->count);
    }
    return got_.size() >= n;
  }
  // An ACK from s to c at c's SndUna carrying `blocks` (relative sequence numbers) as the
  // receiving stack never would: our receiver sends no DSACK, the kernel does.
  void InjectAck(std::vector<std::pair<uint32_t, uint32_t>> blocks) {
    testing::Settle(s.get());
    testing::TCPPacketSpec p;
    p.src = kA;
    p.dst = kB;
    p.srcPort = 80;
    p.dstPort = c->GetLocalAddress()->port;
    p.flags = header::TCPFlagAck;
    p.seq = s->snd->SndNxt.raw();
    p.ack = Locked([&] { return c->snd->SndUna.raw(); });
    p.window = a.Sent().back().window;  // the window s advertises, unchanged
    std::vector<header::SACKBlock> sb;
    for (auto [start, end] : blocks) sb.push_back({base_ + start, base_ + end});
    p.options.assign(2 + 2 + 8 * sb.size(), 0);
    int n = header::EncodeNOP(p.options);
    n += header::EncodeNOP(std::span(p.options).subspan(n));
    n += header::EncodeSACKBlocks(sb, std::span(p.options).subspan(n));
    p.options.resize((static_cast<size_t>(n) + 3) & ~size_t{3}, 1);
    b.link->Deliver(testing::TCPPacketBytes(p));
  }

  std::shared_ptr<FakeClock> clock;
  Host a;
  Host b;
  waiter::Queue lq, cq;
  std::shared_ptr<endpoint> l, c, s;

 private:
  std::mutex mu_;
  bool holding_ = false;
  std::vector<std::vector<uint8_t>> held_;
  std::vector<uint32_t> dataSeqs_;
  uint32_t base_ = 0;
  std::vector<uint8_t> got_;
};

TEST_F(RackSenderTest, RecoveryBitsFollowTheOptionOnlyWithSACK) {
  struct Case {
    bool sack;
    int32_t recovery;
    int32_t want;
  } cases[] = {{false, 1, 0}, {true, 1, 1}, {true, 0, 0}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.sack) + " " + std::to_string(tc.recovery));
    Establish(tc.sack, tc.recovery);
    EXPECT_EQ(c->SACKPermitted, tc.sack);
    EXPECT_EQ(Locked([&] { return c->tcpRecovery; }), tc.want);
    Drop();
  }
  // RACK is what a stack starts with; it acts only where SACK is agreed.
  Host fresh(clock, AddrFrom4({192, 0, 2, 9}));
  TCPRecovery r;
  ASSERT_EQ(fresh.proto->Option(r), kNoError);
  EXPECT_EQ(r.value, kTCPRACKLossDetection);
}

// The last two segments of a burst are lost. With RACK the probe timer resends the last one
// within a few RTTs, the peer's SACK shows the hole and RACK repairs it: no retransmission
// timeout. Without RACK only the timeout recovers.
TEST_F(RackSenderTest, TailLossIsRepairedByAProbeInsteadOfATimeout) {
  struct Case {
    std::string name;
    int32_t recovery;
    bool wantProbe;
  } cases[] = {{"RACK", kTCPRACKLossDetection, true}, {"no RACK", 0, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Establish(true, tc.recovery);
    const int mss = Locked([&] { return c->snd->MaxPayloadSize; });
    const auto d = Bytes(10 * static_cast<size_t>(mss), 3);
    Hold(true);
    ASSERT_TRUE(WriteAll(d));
    ASSERT_EQ(HeldCount(), 10u);  // the initial window
    Hold(false);
    for (size_t i = 0; i < 8; i++) Release(i);  // the last two are lost
    ASSERT_TRUE(WaitAcked(8 * mss));
    // Fake time moves in 10 ms steps until everything has arrived.
    Duration took{0};
    while (!Eventually([&] { return Received(d.size()); }, milliseconds(50))) {
      ASSERT_LT(took, seconds(2));
      clock->Advance(milliseconds(10));
      took += milliseconds(10);
    }
    ASSERT_TRUE(WaitAcked(10 * mss));
    const dataTransferStats& st = c->dataStats();
    if (tc.wantProbe) {
      EXPECT_LT(took, milliseconds(200));  // before the minimum RTO
      EXPECT_EQ(st.tailLossProbes.load(), 1u);
      EXPECT_EQ(st.rtoExpiries.load(), 0u);
      // The probe (the last segment), then RACK's retransmission of the one before it.
      const std::vector<uint32_t> sent = DataSent();
      ASSERT_EQ(sent.size(), 12u);
      EXPECT_EQ(sent[10], static_cast<uint32_t>(9 * mss));
      EXPECT_EQ(sent[11], static_cast<uint32_t>(8 * mss));
    } else {
      EXPECT_GE(took, milliseconds(200));
      EXPECT_EQ(st.tailLossProbes.load(), 0u);
      EXPECT_GE(st.rtoExpiries.load(), 1u);
    }
    Drop();
  }
}

// Four segments sent together; after one RTT of 40 ms the first and third arrive, the second is
// late. RACK waits a reorder window (a quarter of the minimum RTT, 10 ms; 20 ms after a DSACK)
// before it calls the second lost: arriving within the window it is reordering, beyond it
// RACK's reorder timer has already retransmitted it.
TEST_F(RackSenderTest, ReorderingWithinTheWindowIsNotLoss) {
  struct Case {
    std::string name;
    int32_t recovery;
    bool dsack;           // a DSACK arrives first and widens the window
    Duration wait;        // from the SACK of the third segment
    Duration wantWindow;  // the reorder timer's delay (0: none)
    bool wantLoss;
  } cases[] = {
      {"within the window", kTCPRACKLossDetection, false, milliseconds(5), milliseconds(10), false},
      {"beyond the window", kTCPRACKLossDetection, false, milliseconds(15), milliseconds(10), true},
      {"without RACK nothing is timed", 0, false, milliseconds(15), Duration(0), false},
      {"a DSACK widened the window", kTCPRACKLossDetection, true, milliseconds(15),
       milliseconds(20), false},
      {"beyond the widened window", kTCPRACKLossDetection, true, milliseconds(25), milliseconds(20),
       true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Establish(true, tc.recovery);
    const uint32_t mss = static_cast<uint32_t>(Locked([&] { return c->snd->MaxPayloadSize; }));
    Hold(true);
    ASSERT_TRUE(WriteAll(Bytes(4 * mss, 5)));
    ASSERT_EQ(HeldCount(), 4u);
    clock->Advance(milliseconds(40));
    Release(0);
    ASSERT_TRUE(WaitAcked(mss));
    if (tc.dsack) {
      InjectAck({{0, mss}});  // the first segment arrived twice
      ASSERT_TRUE(Eventually([&] { return Locked([&] { return c->snd->rc.ReoWndIncr == 2; }); }));
    }
    Release(2);
    ASSERT_TRUE(WaitSACKed(mss));
    const auto [armed, delay] = Locked([&] {
      return std::pair(c->snd->reorderTimer.enabled(),
                       c->snd->reorderTimer.target().Sub(clock->NowMonotonic()));
    });
    EXPECT_EQ(armed, tc.wantWindow != Duration(0));
    if (armed) {
      EXPECT_EQ(delay, tc.wantWindow);
    }
    // The reorder timer runs on this thread within Advance.
    clock->Advance(tc.wait);
    testing::Settle(c.get());
    const dataTransferStats& st = c->dataStats();
    if (tc.wantLoss) {
      ASSERT_EQ(HeldCount(), 5u);
      EXPECT_EQ(DataSent().back(), mss);  // the second segment again
      EXPECT_EQ(st.retransmits.load(), 1u);
      EXPECT_EQ(st.fastRecoveries.load(), 1u);
    } else {
      EXPECT_EQ(HeldCount(), 4u);
      Release(1);
      Release(3);
      ASSERT_TRUE(WaitAcked(4 * mss));
      EXPECT_EQ(st.retransmits.load(), 0u);
      EXPECT_EQ(st.fastRecoveries.load(), 0u);
      // The late segment was seen as reordering (RACK keeps that for the connection).
      EXPECT_EQ(Locked([&] { return c->snd->rc.Reord; }), tc.recovery != 0);
    }
    EXPECT_EQ(st.rtoExpiries.load(), 0u);
    Hold(false);
    Drop();
  }
}

// The probe timer stands in for the retransmission timer while data is in flight and nothing is
// SACKed: each new ACK pushes it to two SRTTs from then, SACK information hands over to the
// retransmission timer, and the ACK of everything stops both.
TEST_F(RackSenderTest, ProbeTimerFollowsTheACKsAndStopsWithThem) {
  Establish(true, kTCPRACKLossDetection);
  const uint32_t mss = static_cast<uint32_t>(Locked([&] { return c->snd->MaxPayloadSize; }));
  Hold(true);
  // One segment for an RTT sample of 40 ms.
  ASSERT_TRUE(WriteAll(Bytes(mss, 1)));
  clock->Advance(milliseconds(40));
  Release(0);
  ASSERT_TRUE(WaitAcked(mss));

  struct Timers {
    bool probe, resend;
    Duration probeIn;
    Duration srtt;
  };
  auto timers = [&] {
    return Locked([&] {
      return Timers{c->snd->probeTimer.enabled(), c->snd->resendTimer.enabled(),
                    c->snd->probeTimer.target().Sub(clock->NowMonotonic()), c->snd->rtt.srtt()};
    });
  };
  ASSERT_TRUE(WriteAll(Bytes(4 * mss, 2)));
  ASSERT_EQ(HeldCount(), 5u);
  Timers t = timers();
  EXPECT_TRUE(t.probe);
  EXPECT_FALSE(t.resend);
  EXPECT_EQ(t.probeIn, 2 * t.srtt);

  // A new ACK 30 ms later: the probe is due two SRTTs after it.
  clock->Advance(milliseconds(30));
  Release(1);
  ASSERT_TRUE(WaitAcked(2 * mss));
  t = timers();
  EXPECT_TRUE(t.probe);
  EXPECT_FALSE(t.resend);
  EXPECT_EQ(t.probeIn, 2 * t.srtt);

  // SACK information: recovery by SACK and RACK from here, timed by the retransmission timer.
  Release(3);
  ASSERT_TRUE(WaitSACKed(mss));
  t = timers();
  EXPECT_FALSE(t.probe);
  EXPECT_TRUE(t.resend);

  Release(2);
  Release(4);
  ASSERT_TRUE(WaitAcked(5 * mss));
  t = timers();
  EXPECT_FALSE(t.probe);
  EXPECT_FALSE(t.resend);
  clock->Advance(seconds(3));
  testing::Settle(c.get());
  EXPECT_EQ(HeldCount(), 5u);
  EXPECT_EQ(c->dataStats().tailLossProbes.load(), 0u);
  EXPECT_EQ(c->dataStats().retransmits.load(), 0u);
  Hold(false);
}

// A probe that is never answered gives way to the retransmission timer, which resends from the
// first unacknowledged segment.
TEST_F(RackSenderTest, UnansweredProbeFallsBackToTheRetransmissionTimer) {
  Establish(true, kTCPRACKLossDetection);
  const uint32_t mss = static_cast<uint32_t>(Locked([&] { return c->snd->MaxPayloadSize; }));
  Hold(true);
  ASSERT_TRUE(WriteAll(Bytes(3 * mss, 4)));
  ASSERT_EQ(HeldCount(), 3u);
  // No RTT sample yet: the probe waits 1 s, then resends the last segment once.
  clock->Advance(milliseconds(999));
  EXPECT_EQ(HeldCount(), 3u);
  clock->Advance(milliseconds(1));
  ASSERT_EQ(HeldCount(), 4u);
  EXPECT_EQ(DataSent().back(), 2 * mss);
  EXPECT_EQ(c->dataStats().tailLossProbes.load(), 1u);
  const auto [probe, resend, rto] = Locked([&] {
    return std::tuple(c->snd->probeTimer.enabled(), c->snd->resendTimer.enabled(), c->snd->RTO);
  });
  EXPECT_FALSE(probe);
  ASSERT_TRUE(resend);
  clock->Advance(rto);
  ASSERT_EQ(HeldCount(), 5u);
  EXPECT_EQ(DataSent().back(), 0u);
  EXPECT_EQ(c->dataStats().rtoExpiries.load(), 1u);
  EXPECT_EQ(c->dataStats().tailLossProbes.load(), 1u);
  // The path comes back: everything arrives.
  Hold(false);
  for (size_t i = 0; i < 5; i++) Release(i);
  EXPECT_TRUE(WaitAcked(3 * mss));
}

}  // namespace
}  // namespace pkg::tcpip::transport::tcp
