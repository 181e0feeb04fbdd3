// Data transfer between two stacks on the test links, on a fake clock: reads and writes both
// ways, FIN, Nagle, retransmission timeouts, fast recovery, zero windows, the out-of-order store,
// and the receiver's acceptance and window edges.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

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
using testing::Pattern;
using testing::ReadSome;
using testing::SpanPayloader;
using testing::UnderLock;
using testing::WriteSome;

const Address kA = AddrFrom4({192, 0, 2, 1});
const Address kB = AddrFrom4({192, 0, 2, 2});

std::vector<Frame> DataFrames(const std::vector<Frame>& frames) {
  std::vector<Frame> out;
  for (const Frame& f : frames) {
    if (f.payload > 0) out.push_back(f);
  }
  return out;
}

class DataTest : public ::testing::Test {
 protected:
  DataTest() : clock(std::make_shared<FakeClock>()), a(clock, kA), b(clock, kB) {
    a.ConnectTo(&b);
    b.ConnectTo(&a);
    l = a.NewEndpoint(&lq);
    EXPECT_EQ(l->Bind({0, kA, 80, {}}), kNoError);
    EXPECT_EQ(l->Listen(16), kNoError);
  }
  ~DataTest() override {
    a.StopDelivery();
    b.StopDelivery();
    if (c) c->Abort();
    if (s) s->Abort();
    l->Close();
  }
  // c on b connected to s on a; c's receive buffer has `clientRcvBuf` bytes when not 0.
  void Establish(endpoint* listener = nullptr, int64_t clientRcvBuf = 0) {
    if (listener == nullptr) listener = l.get();
    c = b.NewEndpoint(&cq);
    if (clientRcvBuf != 0) c->ops.SetReceiveBufferSize(clientRcvBuf, true);
    const uint16_t port = listener->GetLocalAddress()->port;
    ASSERT_EQ(c->Connect({0, kA, port, {}}), ErrConnectStarted);
    ASSERT_TRUE(Eventually([&] { return listener->Readiness(waiter::ReadableMask) != 0; }));
    s = std::static_pointer_cast<endpoint>(listener->Accept(nullptr)->endpoint);
    ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateEstablished; }));
    testing::Settle(c.get());
    testing::Settle(s.get());
  }
  // Moves `data` from `from` to `to` by writing and reading in turn; returns what arrived.
  std::vector<uint8_t> Transfer(endpoint* from, endpoint* to, std::span<const uint8_t> data) {
    std::vector<uint8_t> got;
    size_t off = 0;
    const auto end = std::chrono::steady_clock::now() + seconds(20);
    while (got.size() < data.size() && std::chrono::steady_clock::now() < end) {
      if (off < data.size()) off += static_cast<size_t>(WriteSome(from, data.subspan(off)));
      if (ReadSome(to, &got) == ErrWouldBlock) std::this_thread::sleep_for(milliseconds(1));
    }
    return got;
  }
  // The segment a's stack would send to c at `seq`.
  testing::TCPPacketSpec ToC(uint32_t seq, size_t len) {
    testing::TCPPacketSpec p;
    p.src = kA;
    p.dst = kB;
    p.srcPort = s->GetLocalAddress()->port;
    p.dstPort = c->GetLocalAddress()->port;
    p.flags = header::TCPFlagAck;
    p.seq = seq;
    p.ack = c->snd->SndNxt.raw();
    p.payload = Pattern(len, static_cast<uint8_t>(seq));
    return p;
  }

  std::shared_ptr<FakeClock> clock;
  Host a;
  Host b;
  waiter::Queue lq, cq;
  std::shared_ptr<endpoint> l, c, s;
};

TEST_F(DataTest, BulkBothWaysThenFin) {
  Establish();
  const auto up = Pattern(3 << 20, 1);
  const auto down = Pattern(1 << 20, 2);
  EXPECT_EQ(Transfer(c.get(), s.get(), up), up);
  EXPECT_EQ(Transfer(s.get(), c.get(), down), down);
  // No byte needed a second transmission on a clean link.
  EXPECT_EQ(c->dataStats().retransmits.load(), 0u);
  EXPECT_EQ(s->dataStats().retransmits.load(), 0u);
  ASSERT_EQ(c->Shutdown(ShutdownWrite), kNoError);
  ASSERT_TRUE(Eventually([&] { return s->EndpointState() == EndpointState::StateCloseWait; }));
  std::vector<uint8_t> rest;
  EXPECT_EQ(ReadSome(s.get(), &rest), ErrClosedForReceive);
  // Writing after the own shutdown fails; the peer can still send.
  EXPECT_EQ(WriteSome(c.get(), up), 0);
  const auto tail = Pattern(5000, 3);
  EXPECT_EQ(Transfer(s.get(), c.get(), tail), tail);
}

TEST_F(DataTest, WriteChecksTheStateAndTheBuffer) {
  c = b.NewEndpoint(&cq);
  const auto d = Pattern(100, 4);
  SpanPayloader p0(d);
  EXPECT_EQ(c->Write(p0, {}).error(), ErrClosedForSend);  // not connected
  Establish();
  SpanPayloader empty({});
  EXPECT_EQ(*c->Write(empty, {}), 0);
  // The peer reads nothing and acknowledges nothing: the send buffer fills and Write refuses.
  a.StopDelivery();
  c->ops.SetSendBufferSize(64 << 10, true);
  const auto big = Pattern(1 << 20, 5);
  SpanPayloader p(big);
  auto n = c->Write(p, {});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 64 << 10);
  EXPECT_EQ(c->Write(p, {}).error(), ErrWouldBlock);
  EXPECT_EQ(c->Readiness(waiter::WritableMask), 0u);
}

TEST_F(DataTest, ReadPeeksAndReadsPartially) {
  Establish();
  const auto d = Pattern(3000, 6);
  ASSERT_EQ(WriteSome(c.get(), d), 3000);
  ASSERT_TRUE(Eventually([&] { return s->GetSockOptInt(6).value_or(0) == 3000; }));
  uint8_t buf[1000];
  SliceWriter pw(buf);
  auto r = s->Read(pw, {.peek = true});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->count, 1000);
  EXPECT_EQ(s->GetSockOptInt(6).value_or(0), 3000);  // peeking leaves it queued
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    SliceWriter w(buf);
    r = s->Read(w, {});
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->count, 1000);
    EXPECT_EQ(0, std::memcmp(buf, d.data() + i * 1000, 1000));
  }
  SliceWriter w(buf);
  EXPECT_EQ(s->Read(w, {}).error(), ErrWouldBlock);
}

TEST_F(DataTest, NagleHoldsSmallWritesWhileDataIsUnacknowledged) {
  struct Case {
    bool nagle;
    size_t framesWhileUnacked;
  };
  for (const Case& tc : {Case{false, 4}, Case{true, 1}}) {
    SCOPED_TRACE(tc.nagle);
    Establish();
    c->ops.SetDelayOption(tc.nagle);
    a.StopDelivery();  // ACKs from s are lost
    b.ClearSent();
    const auto d = Pattern(400, 7);
    for (int i = 0; i < 4; i++) {
      ASSERT_EQ(WriteSome(c.get(), std::span(d).subspan(i * 100, 100)), 100);
    }
    testing::Settle(c.get());
    auto frames = DataFrames(b.Sent());
    EXPECT_EQ(frames.size(), tc.framesWhileUnacked);
    // ACKs flow again; the retransmission timeout resends the first segment, its ACK releases
    // what Nagle held, merged into one segment.
    a.ConnectTo(&b);
    std::vector<uint8_t> got;
    clock->Advance(seconds(1));
    ASSERT_TRUE(Eventually([&] {
      (void)ReadSome(s.get(), &got);
      return got.size() >= d.size();
    }));
    EXPECT_EQ(got, d);
    if (tc.nagle) {
      frames = DataFrames(b.Sent());
      ASSERT_EQ(frames.size(), 3u);  // the first, its retransmission, the merged rest
      EXPECT_EQ(frames[2].payload, 300u);
    }
    c->Abort();
    s->Abort();
    c.reset();
    s.reset();
  }
}

TEST_F(DataTest, RetransmissionTimeoutResendsAndBacksOff) {
  Establish();
  b.StopDelivery();  // c's segments are lost
  b.ClearSent();
  const auto d = Pattern(1000, 8);
  ASSERT_EQ(WriteSome(c.get(), d), 1000);
  testing::Settle(c.get());
  ASSERT_EQ(DataFrames(b.Sent()).size(), 1u);
  clock->Advance(milliseconds(999));
  EXPECT_EQ(DataFrames(b.Sent()).size(), 1u);
  clock->Advance(milliseconds(1));  // the initial RTO of 1 s
  ASSERT_TRUE(Eventually([&] { return DataFrames(b.Sent()).size() == 2u; }));
  EXPECT_EQ(DataFrames(b.Sent())[1].seq, DataFrames(b.Sent())[0].seq);
  testing::Settle(c.get());
  EXPECT_EQ(c->snd->RTO, seconds(2));
  clock->Advance(milliseconds(1999));
  EXPECT_EQ(DataFrames(b.Sent()).size(), 2u);
  b.ConnectTo(&a);
  clock->Advance(milliseconds(1));
  std::vector<uint8_t> got;
  ASSERT_TRUE(Eventually([&] {
    (void)ReadSome(s.get(), &got);
    return got.size() >= d.size();
  }));
  EXPECT_EQ(got, d);
  EXPECT_EQ(c->dataStats().rtoExpiries.load(), 2u);
  ASSERT_TRUE(Eventually([&] {
    return testing::UnderLock(c.get(), [&] { return c->snd->SndUna == c->snd->SndNxt; });
  }));
}

TEST_F(DataTest, RetransmissionGivesUpAfterTheUserTimeout) {
  Establish();
  TCPUserTimeoutOption ut;
  ut.value = seconds(10);
  ASSERT_EQ(c->SetSockOpt(ut), kNoError);
  clock->Advance(seconds(1));  // away from the clock's zero, which stands for "no time"
  b.StopDelivery();
  ASSERT_EQ(WriteSome(c.get(), Pattern(100, 9)), 100);
  testing::Settle(c.get());
  // 1 + 2 + 4 s of back-off, then the RTO is cut to end at 10 s.
  clock->Advance(seconds(7));
  EXPECT_EQ(c->EndpointState(), EndpointState::StateEstablished);
  clock->Advance(seconds(3));
  ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateError; }));
  EXPECT_EQ(c->LastError(), ErrTimeout);
}

TEST_F(DataTest, ThreeDuplicateAcksEnterFastRecovery) {
  // Drop the third data segment c sends, once (b sends nothing before the handshake).
  auto dataSeen = std::make_shared<std::atomic<int>>(0);
  auto orig = b.link->onWrite;
  b.link->onWrite = [dataSeen, orig](std::vector<uint8_t> bytes) {
    const Frame f = Frame::Decode(bytes, {});
    if (f.payload > 0 && ++*dataSeen == 3) return;
    orig(std::move(bytes));
  };
  Establish();
  const auto d = Pattern(10 * 1448, 10);
  ASSERT_EQ(WriteSome(c.get(), d), static_cast<int64_t>(d.size()));
  std::vector<uint8_t> got;
  ASSERT_TRUE(Eventually([&] {
    (void)ReadSome(s.get(), &got);
    return got.size() >= d.size();
  }));
  EXPECT_EQ(got, d);
  EXPECT_EQ(c->dataStats().fastRecoveries.load(), 1u);
  EXPECT_EQ(c->dataStats().rtoExpiries.load(), 0u);
  EXPECT_EQ(c->dataStats().retransmits.load(), 1u);
  EXPECT_GE(s->dataStats().outOfOrderKept.load(), 3u);
  ASSERT_TRUE(Eventually([&] {
    return testing::UnderLock(c.get(), [&] { return c->snd->SndUna == c->snd->SndNxt; });
  }));
  // The threshold halved the window that was in flight (10 packets; reno and CUBIC alike keep
  // at least 2) and recovery ended with the window at the threshold.
  EXPECT_FALSE(c->snd->FastRecovery.Active);
  EXPECT_LT(c->snd->cs.Ssthresh, 10);
}

TEST_F(DataTest, ZeroWindowIsProbedAndReopens) {
  struct Case {
    Duration userTimeout;
    bool fails;
  };
  // A listener whose connections have a 16 KiB receive buffer: an 8 KiB window.
  waiter::Queue sq;
  auto small = a.NewEndpoint(&sq);
  small->ops.SetReceiveBufferSize(16 << 10, true);
  ASSERT_EQ(small->Bind({0, kA, 81, {}}), kNoError);
  ASSERT_EQ(small->Listen(4), kNoError);
  for (const Case& tc : {Case{Duration(0), false}, Case{seconds(30), true}}) {
    SCOPED_TRACE(tc.fails);
    Establish(small.get());
    if (tc.userTimeout != Duration(0)) {
      TCPUserTimeoutOption ut;
      ut.value = tc.userTimeout;
      ASSERT_EQ(c->SetSockOpt(ut), kNoError);
    }
    const auto d = Pattern(256 << 10, 11);
    size_t off = 0;
    ASSERT_TRUE(Eventually([&] {
      off += static_cast<size_t>(WriteSome(c.get(), std::span(d).subspan(off)));
      return c->dataStats().zeroWindowSinceNs.load() >= 0;
    }));
    EXPECT_EQ(c->dataStats().zeroWindowEpisodes.load(), 1u);
    b.ClearSent();
    // Probes at RTO intervals, doubling: 1, 2, 4, 8, 16 s.
    for (int i = 0; i < 5; i++) clock->Advance(seconds(1 << i));
    ASSERT_TRUE(Eventually([&] { return c->dataStats().zeroWindowProbes.load() >= 4u; }));
    testing::Settle(c.get());
    const Frame probe = b.Sent()[0];
    EXPECT_EQ(probe.payload, 0u);
    EXPECT_EQ(probe.seq, c->snd->SndUna.raw() - 1);
    if (tc.fails) {
      // The peer answers every probe, but the user timeout ends the connection.
      clock->Advance(seconds(32));
      ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateError; }));
      EXPECT_EQ(c->LastError(), ErrTimeout);
    } else {
      clock->Advance(seconds(32));
      testing::Settle(c.get());
      EXPECT_EQ(c->EndpointState(), EndpointState::StateEstablished);
      // The reader drains the buffer: the window opens and the rest follows.
      std::vector<uint8_t> got;
      ASSERT_TRUE(Eventually(
          [&] {
            off += static_cast<size_t>(WriteSome(c.get(), std::span(d).subspan(off)));
            (void)ReadSome(s.get(), &got);
            return got.size() >= d.size();
          },
          seconds(20)));
      EXPECT_EQ(got, d);
      EXPECT_EQ(c->dataStats().zeroWindowSinceNs.load(), -1);
    }
    c->Abort();
    s->Abort();
    c.reset();
    s.reset();
  }
  small->Close();
}

TEST_F(DataTest, OutOfOrderSegmentsWaitForTheHole) {
  Establish();
  a.StopDelivery();
  b.StopDelivery();
  b.ClearSent();
  const uint32_t nxt = c->rcv->RcvNxt.raw();
  auto p0 = ToC(nxt, 100);
  auto p1 = ToC(nxt + 100, 100);
  auto p2 = ToC(nxt + 200, 100);
  auto p3 = ToC(nxt + 300, 100);
  // p2 and p3 after a hole, p3 twice: each draws a duplicate ACK at once.
  b.link->Deliver(testing::TCPPacketBytes(p3));
  b.link->Deliver(testing::TCPPacketBytes(p2));
  b.link->Deliver(testing::TCPPacketBytes(p3));
  ASSERT_TRUE(b.WaitSent(3));
  for (const Frame& f : b.Sent()) EXPECT_EQ(f.ack, nxt);
  std::vector<uint8_t> got;
  EXPECT_EQ(ReadSome(c.get(), &got), ErrWouldBlock);
  // A segment covering p0 and half of p1 fills part of the hole; the rest of p1 closes it, and
  // everything kept is delivered in one pass, overlaps trimmed.
  auto p01 = ToC(nxt, 150);
  std::copy(p0.payload.begin(), p0.payload.end(), p01.payload.begin());
  std::copy(p1.payload.begin(), p1.payload.begin() + 50, p01.payload.begin() + 100);
  b.link->Deliver(testing::TCPPacketBytes(p01));
  b.link->Deliver(testing::TCPPacketBytes(p1));
  std::vector<uint8_t> want;
  for (auto* p : {&p0, &p1, &p2, &p3})
    want.insert(want.end(), p->payload.begin(), p->payload.end());
  ASSERT_TRUE(Eventually([&] {
    (void)ReadSome(c.get(), &got);
    return got.size() >= want.size();
  }));
  EXPECT_EQ(got, want);
  testing::Settle(c.get());
  EXPECT_EQ(c->rcv->RcvNxt.raw(), nxt + 400);
  EXPECT_FALSE(c->rcv->pendingRcvdSegments());
  EXPECT_EQ(c->rcv->PendingBufUsed, 0);
}

TEST_F(DataTest, ReceiverAcceptanceAtTheWindowEdges) {
  Establish();
  struct Case {
    uint32_t irs;
    seqnum::Size wnd;
    int64_t seqOffset;  // from RcvNxt
    seqnum::Size len;
    bool want;
  };
  const Case cases[] = {
      {1000, 0, 0, 0, true},                       // zero window: an empty segment at RcvNxt
      {1000, 0, 0, 1, false},                      // zero window: a one-byte probe is refused
      {1000, 0, 1, 0, false},                      //
      {1000, 1000, 1000, 0, true},                 // the right edge itself, empty
      {1000, 1000, 1000, 10, true},                // data starting at the right edge
      {1000, 1000, 1001, 10, false},               // beyond it
      {1000, 1000, -5, 10, true},                  // old head, new tail
      {1000, 1000, -10, 10, false},                // wholly old
      {1000, 1000, -1, 0, false},                  // empty and old
      {0xfffffff0u, 1000, 0, 100, true},           // the window spans the wrap of 2^32
      {0xfffffff0u, 1000, 500, 100, true},         //
      {0xfffffff0u, 1000, -20, 10, false},         //
      {0xffffff00u, 1u << 20, 1 << 20, 0, false},  // more than a header says at scale 0
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::Message()
                 << tc.irs << " " << tc.wnd << " " << tc.seqOffset << " " << tc.len);
    receiver r(c.get(), seqnum::Value(tc.irs), tc.wnd, 0);
    const seqnum::Value seq = r.RcvNxt.Add(static_cast<seqnum::Size>(tc.seqOffset));
    EXPECT_EQ(r.acceptable(seq, tc.len), tc.want);
  }
}

// A window we closed while the peer was still sending into it: the peer's data is refused, but
// the acknowledgements it carries are taken as long as they lie inside the furthest window ever
// offered, or neither side could move again.
TEST_F(DataTest, ClosedWindowRefusesDataButTakesItsAcknowledgements) {
  Establish(nullptr, 16 << 10);
  const uint32_t start = c->rcv->RcvNxt.raw();
  // c's reader does not read: s fills c's window until it is closed.
  const auto d = Pattern(256 << 10, 5);
  size_t off = 0;
  ASSERT_TRUE(Eventually([&] {
    off += static_cast<size_t>(WriteSome(s.get(), std::span(d).subspan(off)));
    return s->dataStats().zeroWindowSinceNs.load() >= 0;
  }));
  a.StopDelivery();
  b.StopDelivery();
  testing::Settle(s.get());
  c->LockUser();
  const uint32_t nxt = c->rcv->RcvNxt.raw();
  // The window had reached 1000 bytes further before it closed (as when scale rounding takes
  // back the last few bytes of an offered window).
  const uint32_t furthest = 1000;
  c->rcv->RcvAcc = c->rcv->RcvNxt.Add(furthest);
  c->UnlockUser();
  struct Case {
    const char* what;
    uint32_t offset;  // of the peer's sequence number from RcvNxt
    size_t len;
    bool ackTaken;
  };
  const Case cases[] = {
      {"data at RcvNxt", 0, 100, true},
      {"empty, the peer's sequence past RcvNxt", 100, 0, true},
      {"data up to the furthest edge", furthest - 50, 50, true},
      {"beyond the furthest edge", furthest + 1, 10, false},
      {"old", static_cast<uint32_t>(-20), 10, false},
  };
  auto allAcked = [&] {
    return UnderLock(c.get(), [&] { return c->snd->SndUna == c->snd->SndNxt; });
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    ASSERT_EQ(WriteSome(c.get(), Pattern(100, 3)), 100);
    const seqnum::Value una = UnderLock(c.get(), [&] { return c->snd->SndUna; });
    ASSERT_FALSE(allAcked());
    b.ClearSent();
    b.link->Deliver(testing::TCPPacketBytes(ToC(nxt + tc.offset, tc.len)));
    if (tc.len > 0) {
      // Refused data draws an ACK that repeats RcvNxt and the closed window.
      ASSERT_TRUE(b.WaitSent(1));
      testing::Settle(c.get());
      EXPECT_EQ(b.Sent()[0].ack, nxt);
      EXPECT_EQ(b.Sent()[0].window, 0u);
    }
    if (tc.ackTaken) {
      EXPECT_TRUE(Eventually(allAcked));
    }
    EXPECT_EQ(UnderLock(c.get(), [&] { return c->rcv->RcvNxt.raw(); }), nxt);
    if (!tc.ackTaken) {
      EXPECT_EQ(UnderLock(c.get(), [&] { return c->snd->SndUna; }), una);
      // An empty segment at RcvNxt is acceptable in a closed window: it settles the sender.
      b.link->Deliver(testing::TCPPacketBytes(ToC(nxt, 0)));
      ASSERT_TRUE(Eventually(allAcked));
    }
  }
  // Nothing refused reached the reader: it finds exactly what s sent before the window closed.
  std::vector<uint8_t> got;
  while (ReadSome(c.get(), &got) == kNoError) {
  }
  ASSERT_EQ(got.size(), nxt - start);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), d.begin()));
}

TEST_F(DataTest, AdvertisedWindowIsCappedAndNeverShrinks) {
  Establish();
  struct Case {
    uint8_t scale;
    int64_t buffer;
    uint16_t field;
  };
  // Half the free buffer, capped at what 16 bits say at the scale.
  for (const Case& tc :
       {Case{0, 1 << 20, 0xffff}, Case{7, 1 << 20, (1 << 19) >> 7}, Case{2, 4 << 20, 0xffff}}) {
    SCOPED_TRACE(static_cast<int>(tc.scale));
    c->LockUser();
    c->ops.SetReceiveBufferSize(tc.buffer, false);
    receiver r(c.get(), c->rcv->RcvNxt.Add(-1u), 1000, tc.scale);
    auto [ack, field] = r.getSendParams();
    EXPECT_EQ(ack, c->rcv->RcvNxt);
    // Less what the connection's memory already holds.
    EXPECT_LE(field, tc.field);
    EXPECT_GT(field, tc.field * 9 / 10);
    EXPECT_EQ(r.rcvWnd, seqnum::Size{field} << tc.scale);
    // A smaller buffer later does not move the right edge left.
    const seqnum::Value edge = r.RcvAcc;
    c->ops.SetReceiveBufferSize(8192, false);
    (void)r.getSendParams();
    EXPECT_EQ(r.RcvNxt.Add(r.rcvWnd), edge);
    c->UnlockUser();
  }
}

}  // namespace
}  // namespace pkg::tcpip::transport::tcp

namespace pkg::tcpip::transport::tcp {
namespace {

// NOP, NOP, timestamps.
std::vector<uint8_t> TSOption(uint32_t val, uint32_t ecr) {
  std::vector<uint8_t> o = {1, 1, 8, 10};
  for (uint32_t v : {val, ecr}) {
    for (int i = 3; i >= 0; i--) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return o;
}

TEST_F(DataTest, OnlyEchoesOfOurTimestampsTimeTheConnection) {
  struct Case {
    const char* name;
    int64_t ecrOffset;  // from the newest timestamp value c sent
    Duration rto;
  };
  // On the fake clock a true echo measures 0 ms: the RTO drops to its 200 ms floor. An echo
  // from the future or from long before would measure days and pin the RTO at 120 s; it is
  // no sample, and the RTO stays at its initial 1 s.
  const Case cases[] = {{"ours", 0, milliseconds(200)},
                        {"future", 1000, seconds(1)},
                        {"ancient", -(int64_t{1} << 30), seconds(1)}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Establish();
    ASSERT_TRUE(c->SendTSOk);
    b.StopDelivery();  // s never sees the data: the ACK below is the only one
    ASSERT_EQ(WriteSome(c.get(), Pattern(500, 12)), 500);
    testing::Settle(c.get());
    c->LockUser();
    const uint32_t newest = c->lastTSValSent;
    const uint32_t sndNxt = c->snd->SndNxt.raw();
    const uint32_t rcvNxt = c->rcv->RcvNxt.raw();
    c->UnlockUser();
    auto ack = ToC(rcvNxt, 0);
    ack.ack = sndNxt;
    ack.window = 1000;
    ack.options = TSOption(5, newest + static_cast<uint32_t>(tc.ecrOffset));
    b.link->Deliver(testing::TCPPacketBytes(ack));
    ASSERT_TRUE(Eventually(
        [&] { return UnderLock(c.get(), [&] { return c->snd->SndUna.raw() == sndNxt; }); }));
    EXPECT_EQ(UnderLock(c.get(), [&] { return c->snd->RTO; }), tc.rto);
    c->Abort();
    s->Abort();
    c.reset();
    s.reset();
    b.ConnectTo(&a);
  }
}

// After a retransmission timeout, an ACK of new data that echoes the time stamp of the original
// transmission shows the timeout needless, while data is still outstanding; an echo of the
// retransmission, an ACK of everything or an ACK without an echo does not.
TEST_F(DataTest, SpuriousRecoveryIsFoundFromTheEchoedTimestamp) {
  enum Echo { kOriginal, kRetransmission, kNone };
  struct Case {
    const char* name;
    Echo echo;
    bool ackAll;
    bool spurious;
  };
  const Case cases[] = {{"original, data outstanding", kOriginal, false, true},
                        {"original, everything acknowledged", kOriginal, true, false},
                        {"retransmission", kRetransmission, false, false},
                        {"no echo", kNone, false, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Establish();
    ASSERT_TRUE(c->SendTSOk);
    b.StopDelivery();  // s never sees the data: the ACK below is the only one
    ASSERT_EQ(WriteSome(c.get(), Pattern(3000, 13)), 3000);
    testing::Settle(c.get());
    c->LockUser();
    const uint32_t original = c->lastTSValSent;
    const uint32_t sndUna = c->snd->SndUna.raw();
    const uint32_t sndNxt = c->snd->SndNxt.raw();
    const uint32_t rcvNxt = c->rcv->RcvNxt.raw();
    c->UnlockUser();
    clock->Advance(seconds(1));  // the initial RTO: the first segment goes again
    ASSERT_TRUE(Eventually([&] {
      return UnderLock(c.get(), [&] { return c->dataStats().rtoExpiries.load() == 1u; });
    }));
    testing::Settle(c.get());
    c->LockUser();
    const uint32_t retransmitted = c->lastTSValSent;
    EXPECT_EQ(c->snd->retransmitTS, retransmitted);
    EXPECT_GT(retransmitted, original);
    EXPECT_FALSE(c->snd->spuriousRecovery);
    c->UnlockUser();

    auto ack = ToC(rcvNxt, 0);
    ack.ack = tc.ackAll ? sndNxt : sndUna + 1000;
    ack.window = 65535;
    if (tc.echo != kNone) {
      ack.options = TSOption(5, tc.echo == kOriginal ? original : retransmitted);
    }
    b.link->Deliver(testing::TCPPacketBytes(ack));
    ASSERT_TRUE(Eventually(
        [&] { return UnderLock(c.get(), [&] { return c->snd->SndUna.raw() == ack.ack; }); }));
    EXPECT_EQ(UnderLock(c.get(), [&] { return c->snd->spuriousRecovery; }), tc.spurious);
    c->Abort();
    s->Abort();
    c.reset();
    s.reset();
    b.ConnectTo(&a);
  }
}

TEST_F(DataTest, ReceiveBufferGrowsWithTheReadersPace) {
  Establish();
  const int64_t start = s->ops.GetReceiveBufferSize();
  s->LockUser();
  {
    sync::MutexLock g(&s->rcvQueueMu);
    s->RcvAutoParams.RTT = milliseconds(10);
    s->RcvAutoParams.MeasureTime = clock->NowMonotonic();
    // A round with no earlier one to compare with must not divide by zero.
    s->RcvAutoParams.PrevCopiedBytes = 0;
  }
  s->UnlockUser();
  struct Round {
    int copied;
    bool grows;
  };
  // Within one RTT the bytes only add up; a round faster than the last grows the buffer; a
  // slower one changes nothing.
  const Round rounds[] = {{600000, true}, {100000, false}, {900000, true}};
  int64_t size = start;
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.copied);
    s->ModerateRecvBuf(r.copied / 2);
    EXPECT_EQ(s->ops.GetReceiveBufferSize(), size);
    clock->Advance(milliseconds(10));
    s->ModerateRecvBuf(r.copied - r.copied / 2);
    const int64_t now = s->ops.GetReceiveBufferSize();
    if (r.grows) {
      EXPECT_GT(now, size);
    } else {
      EXPECT_EQ(now, size);
    }
    EXPECT_LE(now, 4 << 20);
    size = now;
  }
  // Setting the size by hand switches auto-tuning off for good.
  s->ops.SetReceiveBufferSize(1 << 20, true);
  clock->Advance(milliseconds(10));
  s->ModerateRecvBuf(4 << 20);
  EXPECT_EQ(s->ops.GetReceiveBufferSize(), 1 << 20);
}

TEST_F(DataTest, CongestionControlFollowsTheOptionAndCanBeSwitched) {
  CongestionControlOption cubic;
  cubic.value = "cubic";
  ASSERT_EQ(a.proto->SetOption(cubic), kNoError);
  ASSERT_EQ(b.proto->SetOption(cubic), kNoError);
  Establish();
  c->LockUser();
  EXPECT_NE(dynamic_cast<cubicState*>(c->snd->cc.get()), nullptr);
  c->UnlockUser();
  CongestionControlOption reno;
  reno.value = "reno";
  ASSERT_EQ(c->SetSockOpt(reno), kNoError);
  c->LockUser();
  EXPECT_NE(dynamic_cast<renoState*>(c->snd->cc.get()), nullptr);
  EXPECT_EQ(c->snd->cs.SndCwnd, kInitialCwnd);
  c->UnlockUser();
  const auto d = Pattern(1 << 20, 13);
  EXPECT_EQ(Transfer(c.get(), s.get(), d), d);
}

}  // namespace
}  // namespace pkg::tcpip::transport::tcp
