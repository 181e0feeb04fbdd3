// The TCP probe: which endpoints call the stack's probe, how often, and what the snapshot holds
// against the connection's live state.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/tcpip/stack/tcp_state.h"
#include "pkg/tcpip/transport/tcp/endpoint.h"
#include "pkg/tcpip/transport/tcp/tcp_harness_test_util.h"

namespace pkg::tcpip::transport::tcp {
namespace {

using testing::Eventually;
using testing::Host;
using testing::Pattern;
using testing::ReadSome;
using testing::UnderLock;
using testing::WriteSome;

const Address kA = AddrFrom4({192, 0, 2, 1});
const Address kB = AddrFrom4({192, 0, 2, 2});

// Keeps what a probe received; the probe holds it, so it outlives every endpoint that may call.
class Recorder {
 public:
  static stack::TCPProbeFunc Func(std::shared_ptr<Recorder> r) {
    return [r](const stack::TCPEndpointState& st) {
      std::lock_guard l(r->mu_);
      if (r->count_++ == 0) r->first_ = st;
      r->last_ = st;
    };
  }
  size_t count() {
    std::lock_guard l(mu_);
    return count_;
  }
  stack::TCPEndpointState first() {
    std::lock_guard l(mu_);
    return first_;
  }
  stack::TCPEndpointState last() {
    std::lock_guard l(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  size_t count_ = 0;
  stack::TCPEndpointState first_, last_;
};

class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() : clock(std::make_shared<FakeClock>()), a(clock, kA), b(clock, kB) {
    a.ConnectTo(&b);
    b.ConnectTo(&a);
    l = a.NewEndpoint(&lq);
    EXPECT_EQ(l->Bind({0, kA, 80, {}}), kNoError);
    EXPECT_EQ(l->Listen(16), kNoError);
  }
  ~ProbeTest() override {
    a.StopDelivery();
    b.StopDelivery();
    if (c) c->Abort();
    if (s) s->Abort();
    l->Close();
  }
  // Connects c (on b, made already) to the listener; s is the accepted end.
  void Establish() {
    ASSERT_EQ(c->Connect({0, kA, 80, {}}), ErrConnectStarted);
    ASSERT_TRUE(Eventually([&] { return l->Readiness(waiter::ReadableMask) != 0; }));
    s = std::static_pointer_cast<endpoint>(l->Accept(nullptr)->endpoint);
    ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateEstablished; }));
    testing::Settle(c.get());
    testing::Settle(s.get());
  }
  // Writes `n` bytes on `from` and reads them all on `to`.
  void Move(endpoint* from, endpoint* to, size_t n) {
    const auto data = Pattern(n, static_cast<uint8_t>(n));
    std::vector<uint8_t> got;
    size_t off = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      if (off < n) off += static_cast<size_t>(WriteSome(from, std::span(data).subspan(off)));
      if (ReadSome(to, &got) == ErrWouldBlock) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    ASSERT_EQ(got, data);
  }
  // Segments a sent to b since the last ClearSent.
  size_t SentToB() {
    size_t n = 0;
    for (const auto& f : a.Sent()) n += f.dst == kB;
    return n;
  }

  std::shared_ptr<FakeClock> clock;
  Host a;
  Host b;
  waiter::Queue lq, cq;
  std::shared_ptr<endpoint> l, c, s;
};

// Which endpoints call a probe: only those made while one was installed.
TEST_F(ProbeTest, OnlyEndpointsMadeWhileAProbeIsInstalledCallIt) {
  enum class When { kBefore, kAfter, kRemovedBefore, kEmpty };
  struct Case {
    const char* name;
    When when;
    bool calls;
  };
  const Case cases[] = {
      {"installed before the endpoint is made", When::kBefore, true},
      {"installed after the endpoint was made", When::kAfter, false},
      {"installed and removed before", When::kRemovedBefore, false},
      {"an empty function installed before", When::kEmpty, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto rec = std::make_shared<Recorder>();
    b.s->RemoveTCPProbe();
    if (tc.when == When::kBefore || tc.when == When::kRemovedBefore)
      b.s->AddTCPProbe(Recorder::Func(rec));
    if (tc.when == When::kRemovedBefore) b.s->RemoveTCPProbe();
    if (tc.when == When::kEmpty) b.s->AddTCPProbe(stack::TCPProbeFunc());
    EXPECT_EQ(b.s->GetTCPProbe() != nullptr, tc.when == When::kBefore);
    c = b.NewEndpoint(&cq);
    if (tc.when == When::kAfter) b.s->AddTCPProbe(Recorder::Func(rec));
    Establish();
    Move(c.get(), s.get(), 10000);
    testing::Settle(c.get());
    if (tc.calls) {
      // The data's ACKs may still be on their way to c (a loaded host): wait for the first.
      EXPECT_TRUE(Eventually([&] { return rec->count() > 0; }));
    } else {
      EXPECT_EQ(rec->count(), 0u);
    }
    b.s->RemoveTCPProbe();
    c->Abort();
    s->Abort();
    c.reset();
    s.reset();
  }
}

// One snapshot per segment the connection handled, and the last one is the live state.
TEST_F(ProbeTest, SnapshotFollowsEverySegmentAndHoldsTheLiveState) {
  auto rec = std::make_shared<Recorder>();
  b.s->AddTCPProbe(Recorder::Func(rec));
  c = b.NewEndpoint(&cq);
  c->cc = "cubic";
  Establish();
  a.ClearSent();
  const seqnum::Value sndBase = UnderLock(c.get(), [&] { return c->snd->SndNxt; });
  const seqnum::Value rcvBase = UnderLock(c.get(), [&] { return c->rcv->RcvNxt; });

  constexpr size_t kUp = 200000, kDown = 50000;
  Move(c.get(), s.get(), kUp);
  Move(s.get(), c.get(), kDown);
  // Every segment a sent after the handshake reaches c, and each is handled once.
  ASSERT_TRUE(Eventually([&] {
    testing::Settle(c.get());
    return rec->count() == SentToB() &&
           UnderLock(c.get(), [&] { return c->snd->SndUna == c->snd->SndNxt; });
  }));
  EXPECT_EQ(rec->count(), SentToB());
  EXPECT_GT(rec->count(), 10u);

  const stack::TCPEndpointState first = rec->first();
  const stack::TCPEndpointState st = rec->last();
  c->LockUser();
  EXPECT_EQ(st.ID.LocalPort, c->info.ID.LocalPort);
  EXPECT_EQ(st.ID.LocalAddress, kB);
  EXPECT_EQ(st.ID.RemotePort, 80);
  EXPECT_EQ(st.ID.RemoteAddress, kA);
  EXPECT_EQ(st.SegTime, clock->NowMonotonic());
  EXPECT_EQ(st.SendTSOk, c->SendTSOk);
  EXPECT_EQ(st.RecentTS, c->RecentTS);
  EXPECT_EQ(st.TSOffset.milliseconds(), c->TSOffset.milliseconds());
  // The byte counts moved the sequence numbers.
  EXPECT_EQ(st.Sender.SndNxt, sndBase.Add(kUp));
  EXPECT_EQ(st.Sender.SndUna, st.Sender.SndNxt);
  EXPECT_EQ(st.Sender.Outstanding, 0);
  EXPECT_EQ(st.Receiver.RcvNxt, rcvBase.Add(kDown));
  EXPECT_EQ(st.Receiver.RcvNxt, c->rcv->RcvNxt);
  EXPECT_EQ(st.Receiver.RcvWndScale, c->rcv->RcvWndScale);
  EXPECT_NE(first.Sender.SndUna, st.Sender.SndUna);
  // The sender's windows and timers as they are now.
  EXPECT_EQ(st.Sender.SndCwnd, c->snd->cs.SndCwnd);
  EXPECT_EQ(st.Sender.Ssthresh, c->snd->cs.Ssthresh);
  EXPECT_EQ(st.Sender.SndWnd, c->snd->SndWnd);
  EXPECT_EQ(st.Sender.SndWndScale, c->snd->SndWndScale);
  EXPECT_EQ(st.Sender.MaxPayloadSize, c->snd->MaxPayloadSize);
  EXPECT_EQ(st.Sender.RTO, c->snd->RTO);
  EXPECT_TRUE(st.Sender.RTTState.SRTTInited);
  EXPECT_EQ(st.Sender.RTTState.SRTT, c->snd->rtt.srtt());
  EXPECT_FALSE(st.Sender.FastRecovery.Active);
  EXPECT_FALSE(st.Sender.SpuriousRecovery);
  // CUBIC's record, with the time since its epoch began.
  EXPECT_EQ(st.Sender.Cubic.Beta, 0.7);
  EXPECT_EQ(st.Sender.Cubic.TimeSinceLastCongestion, st.SegTime.Sub(st.Sender.Cubic.T));
  // The buffers: everything acknowledged and read.
  EXPECT_EQ(st.SndBufState.SndBufSize, c->ops.GetSendBufferSize());
  EXPECT_EQ(st.SndBufState.SndBufUsed, 0);
  EXPECT_FALSE(st.SndBufState.SndClosed);
  EXPECT_EQ(st.SndBufState.SndMTU, 2147483647);
  EXPECT_FALSE(st.RcvBufState.RcvClosed);
  EXPECT_TRUE(st.SACK.Blocks.empty());
  EXPECT_TRUE(st.SACK.ReceivedBlocks.empty());
  c->UnlockUser();

  // The peer's FIN is handled and seen closed for receive.
  ASSERT_EQ(s->Shutdown(ShutdownWrite), kNoError);
  ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateCloseWait; }));
  testing::Settle(c.get());
  const stack::TCPEndpointState fin = rec->last();
  EXPECT_EQ(fin.Receiver.RcvNxt, rcvBase.Add(kDown + 1));
  EXPECT_TRUE(fin.RcvBufState.RcvClosed);
  b.s->RemoveTCPProbe();
}

}  // namespace
}  // namespace pkg::tcpip::transport::tcp
