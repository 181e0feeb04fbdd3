// Endpoint lifecycle over two test stacks: keep-alive, ICMP errors, linger, lock hand-over,
// TIME-WAIT reuse by a new SYN.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "pkg/tcpip/stack/delivery_batch.h"
#include "pkg/tcpip/transport/tcp/accept.h"
#include "pkg/tcpip/transport/tcp/dispatcher.h"
#include "pkg/tcpip/transport/tcp/endpoint.h"
#include "pkg/tcpip/transport/tcp/tcp_harness_test_util.h"
#include "pkg/tcpip/transport/tcp/tcp_test_util.h"

// g++ 12 reports copies of the packet specs as dangling pointers at -O2; a false positive.
#pragma GCC diagnostic ignored "-Wdangling-pointer"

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

class FakeTransportError : public stack::TransportError {
 public:
  FakeTransportError(stack::TransportErrorKind k, uint32_t info) : k_(k), info_(info) {}
  uint8_t Code() const override { return 0; }
  uint32_t Info() const override { return info_; }
  stack::TransportErrorKind Kind() const override { return k_; }
  SockErrOrigin Origin() const override { return SockErrOrigin::kICMPv4; }
  uint8_t Type() const override { return 3; }

 private:
  stack::TransportErrorKind k_;
  uint32_t info_;
};

// An ICMP error's packet as the IP layer hands it over: its data starts at the quoted TCP header
// (ports, then the sequence number `seq`).
testing::PacketRefForTest IcmpPacket(uint32_t seq = 0) {
  std::vector<uint8_t> quote = {0,
                                0,
                                0,
                                0,
                                static_cast<uint8_t>(seq >> 24),
                                static_cast<uint8_t>(seq >> 16),
                                static_cast<uint8_t>(seq >> 8),
                                static_cast<uint8_t>(seq)};
  stack::PacketBuffer* p = stack::NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(quote)});
  p->NetworkProtocolNumber = 0x0800;
  return testing::PacketRefForTest(p);
}

class ConnTest : public ::testing::Test {
 protected:
  ConnTest() : clock(std::make_shared<FakeClock>()), a(clock, kA), b(clock, kB) {
    a.ConnectTo(&b);
    b.ConnectTo(&a);
    l = a.NewEndpoint(&lq);
    EXPECT_EQ(l->Bind({0, kA, 80, {}}), kNoError);
    EXPECT_EQ(l->Listen(16), kNoError);
  }
  ~ConnTest() override {
    if (c) c->Abort();
    if (s) s->Abort();
    if (c2) c2->Abort();
    if (s2) s2->Abort();
    l->Close();
    // Neither host may deliver into the other once either goes away.
    a.StopDelivery();
    b.StopDelivery();
  }
  // c on b connected to s on a.
  void Establish() {
    c = b.NewEndpoint(&cq);
    ASSERT_EQ(c->Connect({0, kA, 80, {}}), ErrConnectStarted);
    ASSERT_TRUE(Eventually([&] { return l->Readiness(waiter::ReadableMask) != 0; }));
    s = std::static_pointer_cast<endpoint>(l->Accept(nullptr)->endpoint);
    ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateEstablished; }));
    // The processors that completed the handshake may still hold the endpoints; a segment that
    // a test delivers meanwhile would be served by them on release, not as the test arranged.
    testing::Settle(s.get());
    testing::Settle(c.get());
  }
  // A second connection beside the first: c2 on b connected to s2 on a.
  void EstablishSecond() {
    c2 = b.NewEndpoint(&cq2);
    ASSERT_EQ(c2->Connect({0, kA, 80, {}}), ErrConnectStarted);
    ASSERT_TRUE(Eventually([&] { return l->Readiness(waiter::ReadableMask) != 0; }));
    s2 = std::static_pointer_cast<endpoint>(l->Accept(nullptr)->endpoint);
    ASSERT_TRUE(Eventually([&] { return c2->EndpointState() == EndpointState::StateEstablished; }));
    testing::Settle(s2.get());
    testing::Settle(c2.get());
  }
  std::shared_ptr<FakeClock> clock;
  Host a;
  Host b;
  waiter::Queue lq, cq, cq2;
  std::shared_ptr<endpoint> l, c, s, c2, s2;
};

// Stands in for a relay of the data that `ep` receives: on readable data it leaves work to the
// open batch of the thread that served the data, and that work notes how many frames `host` had
// sent by then and on which thread it ran.
struct BatchRelay final : waiter::EventListener, stack::DeferredWork {
  BatchRelay(Host* h, endpoint* e) : host(h), ep(e), entry(this, waiter::ReadableMask) {
    ep->waiterQueue()->EventRegister(&entry);
  }
  ~BatchRelay() override { ep->waiterQueue()->EventUnregister(&entry); }
  void NotifyEvent(waiter::EventMask) override {
    if (stack::DeliveryBatch* b = stack::DeliveryBatch::Current()) b->Defer(this);
  }
  // `ran_on` last: the test goes on (and this relay goes) once it is set.
  void RunDeferred() override {
    sent_when_run = host->Sent().size();
    ran_on = std::this_thread::get_id();
  }
  Host* host;
  endpoint* ep;
  waiter::Entry entry;
  std::atomic<std::thread::id> ran_on{};
  std::atomic<size_t> sent_when_run{SIZE_MAX};
};

TEST_F(ConnTest, KeepAliveProbesASilentPeerThenFails) {
  Establish();
  c->ops.SetKeepAlive(true);
  a.StopDelivery();
  b.StopDelivery();
  b.ClearSent();
  clock->Advance(std::chrono::hours(2) - seconds(1));
  EXPECT_TRUE(b.Sent().empty());
  clock->Advance(seconds(1));
  ASSERT_EQ(b.Sent().size(), 1u);
  const Frame probe = b.Sent()[0];
  EXPECT_EQ(probe.flags, header::TCPFlagAck);
  EXPECT_EQ(probe.payload, 0u);
  EXPECT_EQ(probe.seq, c->snd->SndNxt.raw() - 1);
  for (int i = 2; i <= 9; i++) {
    clock->Advance(seconds(75));
    EXPECT_EQ(b.Sent().size(), static_cast<size_t>(i));
  }
  EXPECT_EQ(c->EndpointState(), EndpointState::StateEstablished);
  clock->Advance(seconds(75));  // the tenth expiry
  EXPECT_EQ(c->EndpointState(), EndpointState::StateError);
  EXPECT_EQ(b.Sent().size(), 9u);  // no probe and no reset at the failure
  EXPECT_EQ(c->LastError(), ErrTimeout);
}

TEST_F(ConnTest, KeepAliveFailureReportsAnEarlierICMPError) {
  Establish();
  auto pkt = IcmpPacket();
  c->HandleError(FakeTransportError(stack::TransportErrorKind::HostUnreachableErrorKind, 0),
                 pkt.get());
  clock->RunDue();
  EXPECT_EQ(c->EndpointState(), EndpointState::StateEstablished);  // only a soft error
  c->ops.SetKeepAlive(true);
  a.StopDelivery();
  b.StopDelivery();
  clock->Advance(std::chrono::hours(2) + seconds(75 * 9));
  EXPECT_EQ(c->EndpointState(), EndpointState::StateError);
  EXPECT_EQ(c->LastError(), ErrHostUnreachable);
}

TEST_F(ConnTest, ICMPErrorsWhileConnectingEndTheAttemptOnAClockTask) {
  b.StopDelivery();  // the SYN goes nowhere
  c = b.NewEndpoint(&cq);
  ASSERT_EQ(c->Connect({0, kA, 80, {}}), ErrConnectStarted);
  ASSERT_TRUE(b.WaitSent(1));
  const uint32_t isn = b.Sent()[0].seq;
  // An error quoting a sequence number this connection never sent changes nothing.
  auto forged = IcmpPacket(isn + 12345);
  c->HandleError(FakeTransportError(stack::TransportErrorKind::PortUnreachableErrorKind, 0),
                 forged.get());
  clock->RunDue();
  EXPECT_EQ(c->EndpointState(), EndpointState::StateSynSent);
  auto pkt = IcmpPacket(isn);
  // Delivered with the endpoint held by its user: the receive task must not wait for it.
  c->LockUser();
  c->HandleError(FakeTransportError(stack::TransportErrorKind::PortUnreachableErrorKind, 0),
                 pkt.get());
  c->UnlockUser();
  EXPECT_EQ(c->EndpointState(), EndpointState::StateSynSent);
  clock->RunDue();
  EXPECT_EQ(c->EndpointState(), EndpointState::StateError);
  EXPECT_EQ(c->LastError(), ErrConnectionRefused);
}

TEST_F(ConnTest, PacketTooBigShrinksOnlyDownwards) {
  Establish();
  const int before = c->snd->MaxPayloadSize;
  // A quote of data long acknowledged is not believed.
  auto stale = IcmpPacket(c->snd->SndUna.raw() - 100);
  c->HandleError(FakeTransportError(stack::TransportErrorKind::PacketTooBigErrorKind, 1000),
                 stale.get());
  clock->RunDue();
  std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(c->snd->MaxPayloadSize, before);
  // Quoting the FIN in flight makes it outstanding.
  b.StopDelivery();
  ASSERT_EQ(c->Shutdown(ShutdownWrite), kNoError);
  auto pkt = IcmpPacket(c->snd->SndUna.raw());
  c->HandleError(FakeTransportError(stack::TransportErrorKind::PacketTooBigErrorKind, 1u << 31),
                 pkt.get());
  clock->RunDue();
  EXPECT_EQ(c->snd->MaxPayloadSize, before);
  c->HandleError(FakeTransportError(stack::TransportErrorKind::PacketTooBigErrorKind, 1000),
                 pkt.get());
  clock->RunDue();
  // The MTU less the IPv4 and TCP headers and the timestamp option.
  const int opts = c->SendTSOk ? 12 : 0;
  ASSERT_TRUE(Eventually([&] { return c->snd->MaxPayloadSize == 980 - opts; }));
  // A forged tiny MTU is floored at 552.
  c->HandleError(FakeTransportError(stack::TransportErrorKind::PacketTooBigErrorKind, 0),
                 pkt.get());
  clock->RunDue();
  ASSERT_TRUE(Eventually([&] { return c->snd->MaxPayloadSize == 532 - opts; }));
}

TEST_F(ConnTest, LingerZeroCloseResets) {
  Establish();
  s->ops.SetLinger({.enabled = true, .timeout = Duration(0)});
  s->Close();
  EXPECT_EQ(s->EndpointState(), EndpointState::StateError);
  EXPECT_EQ(s->LastError(), ErrConnectionAborted);
  ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateError; }));
  EXPECT_EQ(c->LastError(), ErrConnectionReset);
}

TEST_F(ConnTest, SegmentsArrivingWhileANonUserHoldsTheLockAreHandedBack) {
  Establish();
  // Hold s as a timer would (not marked as a user): the processor must move on, not spin.
  s->mu.Lock();
  c->Close();  // its FIN reaches s's inbox
  // EXPECT, not ASSERT: the lock must be let go on failure too.
  EXPECT_TRUE(Eventually([&] { return !s->segmentQueue.empty(); }));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(s->EndpointState(), EndpointState::StateEstablished);
  s->unlockAndHandOver();
  ASSERT_TRUE(Eventually([&] { return s->EndpointState() == EndpointState::StateCloseWait; }));
}

TEST_F(ConnTest, SegmentsArrivingWhileAUserHoldsTheLockWaitForItsUnlock) {
  Establish();
  s->LockUser();
  c->Close();
  // EXPECT, not ASSERT: the lock must be let go on failure too.
  EXPECT_TRUE(Eventually([&] { return !s->segmentQueue.empty(); }));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(s->EndpointState(), EndpointState::StateEstablished);
  s->UnlockUser();
  ASSERT_TRUE(Eventually([&] { return s->EndpointState() == EndpointState::StateCloseWait; }));
}

// The last frame `h` sent.
Frame LastSent(Host& h) {
  EXPECT_TRUE(h.WaitSent(1));
  auto sent = h.Sent();
  return sent.empty() ? Frame{} : sent.back();
}

TEST_F(ConnTest, SmallSegmentsDeliveredInABatchAreServedWhenItCloses) {
  Establish();
  b.StopDelivery();  // c's segments reach a only through this test from here on
  b.ClearSent();
  c->Close();
  const Frame fin = LastSent(b);
  ASSERT_NE(fin.flags & header::TCPFlagFin, 0);
  {
    stack::DeliveryBatch batch;
    a.link->Deliver(fin.bytes);
    // Left to this thread, not to a processor: nothing is served while the batch is open.
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(s->EndpointState(), EndpointState::StateEstablished);
  }
  EXPECT_EQ(s->EndpointState(), EndpointState::StateCloseWait);
}

// A closed endpoint whose lock another task holds: the thread that delivers the link's frames
// hands its segments to the processor instead of waiting for the lock, and goes on serving the
// frames of other endpoints, in the same batch and in the next ones, while the lock is still held
// (a reader that waited would hold up every frame of the guest behind it); the processor drains
// the closed endpoint's segments once the lock is free.
TEST_F(ConnTest, TheReaderNeverWaitsForAClosedEndpointsLock) {
  Establish();
  EstablishSecond();
  s->ops.SetLinger({.enabled = true, .timeout = Duration(0)});
  b.StopDelivery();
  b.ClearSent();
  c->Close();
  const Frame fin = LastSent(b);
  ASSERT_NE(fin.flags & header::TCPFlagFin, 0);
  // Two small segments of the other connection, each in a batch of its own after the FIN's.
  std::vector<Frame> data;
  for (const char* msg : {"one", "two"}) {
    SpanPayloader p(std::span(reinterpret_cast<const uint8_t*>(msg), 3));
    ASSERT_EQ(*c2->Write(p, {}), 3);
    data.push_back(LastSent(b));
    ASSERT_EQ(data.back().payload, 3u);
  }
  std::atomic<bool> queued{false}, go{false}, delivered{false};
  std::thread reader([&] {
    {
      // The FIN is queued on s now and served as the batch closes, on this thread, after the
      // batch's segment for s2.
      stack::DeliveryBatch batch;
      a.link->Deliver(fin.bytes);
      a.link->Deliver(data[0].bytes);
      queued.store(true);
      while (!go.load()) std::this_thread::sleep_for(milliseconds(1));
    }
    {
      stack::DeliveryBatch batch;
      a.link->Deliver(data[1].bytes);
    }
    delivered.store(true);
  });
  ASSERT_TRUE(Eventually([&] { return queued.load(); }));
  // Meanwhile another task closes s and still holds its lock when the batch closes.
  s->mu.Lock();
  s->closeLocked();
  EXPECT_EQ(s->EndpointState(), EndpointState::StateError);
  go.store(true);
  // EXPECT, not ASSERT: the lock must be let go on failure too.
  EXPECT_TRUE(Eventually([&] { return delivered.load(); }));
  std::string got;
  EXPECT_TRUE(Eventually([&] {
    std::vector<uint8_t> buf(16);
    SliceWriter w(buf);
    auto r = s2->Read(w, {});
    if (r.has_value()) got.append(reinterpret_cast<const char*>(buf.data()), r->count);
    return got.size() >= 6;
  }));
  EXPECT_EQ(got, "onetwo") << "the other connection's frames were not served while s was held";
  s->unlockAndHandOver();
  reader.join();
  EXPECT_TRUE(Eventually([&] { return s->segmentQueue.empty(); }));
}

// Sends `size` bytes from `from` (whose host no longer delivers) and delivers the segment to `to`
// in a batch of this thread's own, with a BatchRelay on `to`; returns the thread that served it
// (the relay's) once `to` has the bytes, which it reads out.
std::thread::id DeliverInBatch(Host& a, Host& b, const std::shared_ptr<endpoint>& from,
                               endpoint* to, size_t size = 1400) {
  b.ClearSent();
  const std::vector<uint8_t> data(size, 7);
  SpanPayloader p(data);
  EXPECT_EQ(*from->Write(p, {}), static_cast<int64_t>(size));
  const Frame seg = LastSent(b);
  EXPECT_EQ(seg.payload, size);
  BatchRelay relay(&a, to);
  {
    stack::DeliveryBatch batch;
    a.link->Deliver(seg.bytes);
  }
  EXPECT_TRUE(Eventually([&] { return relay.ran_on.load() != std::thread::id(); }));
  std::vector<uint8_t> buf(size);
  SliceWriter w(buf);
  auto r = to->Read(w, {});
  EXPECT_TRUE(r.has_value() && r->count == static_cast<int64_t>(size));
  // A processor that served it may still be finishing with `to` (its ACK): the next segment
  // would then go to that processor whatever the stream did, so it is let go first.
  EXPECT_TRUE(Eventually([&] {
    if (!to->mu.TryLock()) return false;
    to->mu.Unlock();
    return true;
  }));
  return relay.ran_on.load();
}

// Data served as a batch closes, small or bulk (bulk once its stream has come alone for a
// while): what its arrival made ready (a relay that passes the bytes on) runs before the ACK
// leaves, and exactly one ACK leaves, for all of the data.
TEST_F(ConnTest, TheAckOfDataServedInABatchLeavesAfterWhatTheDataMadeReady) {
  Establish();
  b.StopDelivery();
  for (int i = 0; i < kSoloBulkSegments; i++) {
    ASSERT_NE(DeliverInBatch(a, b, c, s.get()), std::this_thread::get_id()) << i;
  }
  for (size_t size : {size_t{1}, size_t{10}, size_t{1024}, size_t{1025}, size_t{1400}}) {
    SCOPED_TRACE(size);
    b.ClearSent();
    const std::vector<uint8_t> data(size, 7);
    SpanPayloader p(data);
    ASSERT_EQ(*c->Write(p, {}), static_cast<int64_t>(size));
    const Frame seg = LastSent(b);
    ASSERT_EQ(seg.payload, size);
    BatchRelay relay(&a, s.get());
    a.ClearSent();
    {
      stack::DeliveryBatch batch;
      a.link->Deliver(seg.bytes);
      EXPECT_EQ(relay.sent_when_run.load(), SIZE_MAX) << "served before the batch closed";
    }
    EXPECT_EQ(relay.ran_on.load(), std::this_thread::get_id());
    EXPECT_EQ(relay.sent_when_run.load(), 0u) << "the ACK left before the relay's turn";
    const auto sent = a.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flags, header::TCPFlagAck);
    EXPECT_EQ(sent[0].payload, 0u);
    EXPECT_EQ(sent[0].ack, seg.seq + size);
    std::vector<uint8_t> buf(size);
    SliceWriter w(buf);
    ASSERT_TRUE(s->Read(w, {}).has_value());
  }
}

// Where bulk data is served: by the endpoint's processor until its stream has brought the
// delivering thread kSoloBulkSegments segments in a row, then on that thread as the batch closes;
// two streams in turn both go to their processors, however long they keep it up, and the one
// that goes on alone comes back to the delivering thread. (Served there for the first endpoint of
// every batch, the bulk of one stream held up the frames of all the others: eight streams from
// the guest went at 0.8 times pasta's speed, and 1.3 times with their bulk on the processors.)
TEST_F(ConnTest, BulkIsServedWhereItArrivesOnlyWhileOneStreamBringsItAlone) {
  Establish();
  EstablishSecond();
  b.StopDelivery();
  const std::thread::id here = std::this_thread::get_id();
  for (int i = 0; i < kSoloBulkSegments; i++) {
    ASSERT_NE(DeliverInBatch(a, b, c, s.get()), here) << "stream 1 starting, segment " << i;
  }
  EXPECT_EQ(DeliverInBatch(a, b, c, s.get()), here) << "stream 1 alone";
  EXPECT_EQ(DeliverInBatch(a, b, c, s.get(), 1024), here) << "a small segment of stream 1";
  for (int i = 0; i < 2 * kSoloBulkSegments; i++) {
    const bool first = i % 2 == 1;  // stream 2 first: stream 1 has just had a run
    ASSERT_NE(DeliverInBatch(a, b, first ? c : c2, first ? s.get() : s2.get()), here)
        << "streams in turn, segment " << i;
  }
  for (int i = 0; i < kSoloBulkSegments; i++) {
    ASSERT_NE(DeliverInBatch(a, b, c2, s2.get()), here) << "stream 2 going on alone, segment " << i;
  }
  EXPECT_EQ(DeliverInBatch(a, b, c2, s2.get()), here) << "stream 2 alone";
}

TEST_F(ConnTest, TheEndOfAUserReadOrWriteServesSmallSegmentsThatArrivedMeanwhile) {
  Establish();
  s->LockUser();
  c->Close();
  // EXPECT, not ASSERT: the lock must be let go on failure too.
  EXPECT_TRUE(Eventually([&] { return !s->segmentQueue.empty(); }));
  EXPECT_EQ(s->EndpointState(), EndpointState::StateEstablished);
  s->unlockUserAndServe();
  // On this thread, before the unlock returned.
  EXPECT_EQ(s->EndpointState(), EndpointState::StateCloseWait);
}

TEST_F(ConnTest, NewSynInTimeWaitGoesToTheListener) {
  Establish();
  const uint16_t cport = c->GetLocalAddress()->port;
  // The server ends first and, held by its owner, stays whole in TIME-WAIT.
  ASSERT_EQ(s->Shutdown(ShutdownWrite), kNoError);
  ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateCloseWait; }));
  c->Close();
  ASSERT_TRUE(Eventually([&] { return s->EndpointState() == EndpointState::StateTimeWait; }));
  ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateClose; }));
  a.StopDelivery();
  a.ClearSent();
  testing::TCPPacketSpec syn;
  syn.src = kB;
  syn.dst = kA;
  syn.srcPort = cport;
  syn.dstPort = 80;
  syn.flags = header::TCPFlagSyn;
  syn.seq = s->rcv->RcvNxt.raw() + 100000;
  a.link->Deliver(testing::TCPPacketBytes(syn));
  ASSERT_TRUE(Eventually([&] { return s->EndpointState() == EndpointState::StateClose; }));
  ASSERT_TRUE(a.WaitSent(1));
  const Frame synack = a.Sent()[0];
  EXPECT_EQ(synack.flags, header::TCPFlagSyn | header::TCPFlagAck);
  EXPECT_EQ(synack.ack, syn.seq + 1);
}

TEST_F(ConnTest, TimeWaitRetransmittedFinRestartsTheTimer) {
  Establish();
  ASSERT_EQ(c->Shutdown(ShutdownWrite), kNoError);  // held: whole in TIME-WAIT
  ASSERT_TRUE(Eventually([&] { return s->EndpointState() == EndpointState::StateCloseWait; }));
  s->Close();
  ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateTimeWait; }));
  // s's FIN is acknowledged: moving the clock resends nothing.
  ASSERT_TRUE(Eventually([&] { return s->EndpointState() == EndpointState::StateClose; }));
  testing::Settle(c.get());
  clock->Advance(seconds(30));
  // The peer's FIN again (as if our ACK was lost).
  b.StopDelivery();
  a.StopDelivery();
  testing::TCPPacketSpec fin;
  fin.src = kA;
  fin.dst = kB;
  fin.srcPort = 80;
  fin.dstPort = c->GetLocalAddress()->port;
  fin.flags = header::TCPFlagFin | header::TCPFlagAck;
  fin.seq = c->rcv->RcvNxt.raw() - 1;
  fin.ack = c->snd->SndNxt.raw();
  b.ClearSent();
  b.link->Deliver(testing::TCPPacketBytes(fin));
  ASSERT_TRUE(b.WaitSent(1));
  EXPECT_EQ(b.Sent()[0].flags, header::TCPFlagAck);
  ASSERT_TRUE(Eventually([&] { return c->segmentQueue.empty(); }));
  std::this_thread::sleep_for(milliseconds(10));
  clock->Advance(seconds(59));
  EXPECT_EQ(c->EndpointState(), EndpointState::StateTimeWait);
  clock->Advance(seconds(1));
  EXPECT_EQ(c->EndpointState(), EndpointState::StateClose);
}

TEST_F(ConnTest, TimeWaitPortIsTakenOverOnlyOnceItsTimestampIsASecondOld) {
  // The stack's port table is the one TCP picks its ephemeral ports from.
  ASSERT_EQ(b.s->SetPortRange(40000, 40000), kNoError);
  TCPTimeWaitReuseOption reuse;
  reuse.value = kTimeWaitReuseGlobal;
  ASSERT_EQ(b.proto->SetOption(reuse), kNoError);
  Establish();
  ASSERT_EQ(c->GetLocalAddress()->port, 40000);
  c->Close();
  ASSERT_TRUE(Eventually([&] { return s->EndpointState() == EndpointState::StateCloseWait; }));
  s->Close();
  // c, closed by its owner, leaves its TIME-WAIT record and goes.
  ASSERT_TRUE(Eventually([&] { return b.proto->timeWaitRecords().size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateClose; }));
  ASSERT_TRUE(Eventually([&] { return s->EndpointState() == EndpointState::StateClose; }));
  waiter::Queue q2;
  auto young = b.NewEndpoint(&q2);
  EXPECT_EQ(young->Connect({0, kA, 80, {}}), ErrNoPortAvailable);
  EXPECT_EQ(young->EndpointState(), EndpointState::StateInitial);
  EXPECT_EQ(b.proto->timeWaitRecords().size(), 1u);
  clock->Advance(seconds(1));
  auto next = b.NewEndpoint(&q2);
  EXPECT_EQ(next->Connect({0, kA, 80, {}}), ErrConnectStarted);
  EXPECT_TRUE(b.proto->timeWaitRecords().empty());
  EXPECT_EQ(next->GetLocalAddress()->port, 40000);
  ASSERT_TRUE(Eventually([&] { return next->EndpointState() == EndpointState::StateEstablished; }));
  next->Abort();
  young->Close();
}

TEST_F(ConnTest, ShutdownWriteTwiceIsANoOpExceptInTimeWait) {
  Establish();
  EXPECT_EQ(c->Shutdown(ShutdownWrite), kNoError);
  EXPECT_EQ(c->Shutdown(ShutdownWrite), kNoError);
  ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateFinWait2; }));
  EXPECT_EQ(s->Shutdown(ShutdownWrite), kNoError);
  ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateTimeWait; }));
  EXPECT_EQ(c->Shutdown(ShutdownWrite), ErrNotConnected);
}

TEST_F(ConnTest, SimultaneousOpenCompletesBothSides) {
  a.StopDelivery();
  b.StopDelivery();
  waiter::Queue qa, qb;
  auto ea = a.NewEndpoint(&qa);
  auto eb = b.NewEndpoint(&qb);
  ASSERT_EQ(ea->Bind({0, kA, 5001, {}}), kNoError);
  ASSERT_EQ(eb->Bind({0, kB, 5002, {}}), kNoError);
  ASSERT_EQ(ea->Connect({0, kB, 5002, {}}), ErrConnectStarted);
  ASSERT_EQ(eb->Connect({0, kA, 5001, {}}), ErrConnectStarted);
  ASSERT_TRUE(a.WaitSent(1));
  ASSERT_TRUE(b.WaitSent(1));
  const Frame synA = a.Sent()[0];
  const Frame synB = b.Sent()[0];
  a.ClearSent();
  b.ClearSent();
  b.link->Deliver(synA.bytes);  // each sees a bare SYN while in SYN-SENT
  a.link->Deliver(synB.bytes);
  ASSERT_TRUE(a.WaitSent(1));
  ASSERT_TRUE(b.WaitSent(1));
  const Frame synAckA = a.Sent()[0];
  const Frame synAckB = b.Sent()[0];
  EXPECT_EQ(synAckA.flags, header::TCPFlagSyn | header::TCPFlagAck);
  EXPECT_EQ(synAckA.seq, synA.seq);  // the same ISN
  EXPECT_EQ(synAckA.ack, synB.seq + 1);
  EXPECT_EQ(ea->EndpointState(), EndpointState::StateSynRecv);
  // Each SYN-ACK lies before the other side's window: it draws the bare ACK that completes the
  // other side.
  a.ConnectTo(&b);
  b.ConnectTo(&a);
  b.link->Deliver(synAckA.bytes);
  a.link->Deliver(synAckB.bytes);
  ASSERT_TRUE(Eventually([&] { return ea->EndpointState() == EndpointState::StateEstablished; }));
  ASSERT_TRUE(Eventually([&] { return eb->EndpointState() == EndpointState::StateEstablished; }));
  ea->Abort();
  eb->Abort();
}

TEST_F(ConnTest, PerformHandshakeBlocksUntilTheFinalAck) {
  b.StopDelivery();
  a.StopDelivery();
  listenContext ctx(a.s.get(), a.proto, nullptr, 1 << 20, false, 0);
  auto handshakeFor = [&](uint16_t port) {
    testing::TCPPacketSpec syn;
    syn.src = kB;
    syn.dst = kA;
    syn.srcPort = port;
    syn.dstPort = 443;
    syn.seq = 7000;
    syn.options = std::vector<uint8_t>{2, 4, 0x05, 0xb4};
    stack::PacketBuffer* pkt = testing::ParsedTCPPacket(syn);
    pkt->NICID = 1;
    pkt->NetworkProtocolNumber = 0x0800;
    auto seg = newIncomingSegment(testing::IDOf(syn), clock.get(), pkt);
    pkt->DecRef();
    return std::move(*seg);
  };
  struct Case {
    const char* name;
    uint8_t answer;
    Error want;
  } cases[] = {{"final ACK", header::TCPFlagAck, kNoError},
               {"reset", header::TCPFlagRst, ErrConnectionRefused}};
  uint16_t port = 45000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a.ClearSent();
    segmentPtr seg = handshakeFor(++port);
    header::TCPSynOptions opts = header::ParseSynOptions(seg->options, false);
    waiter::Queue wq;
    ErrorOr<std::shared_ptr<endpoint>> got = std::unexpected(ErrAborted);
    std::thread t([&] { got = ctx.performHandshake(seg.get(), opts, &wq, nullptr); });
    ASSERT_TRUE(a.WaitSent(1));
    const Frame synack = a.Sent()[0];
    EXPECT_EQ(synack.flags, header::TCPFlagSyn | header::TCPFlagAck);
    EXPECT_EQ(synack.ack, 7001u);
    testing::TCPPacketSpec ack;
    ack.src = kB;
    ack.dst = kA;
    ack.srcPort = port;
    ack.dstPort = 443;
    ack.seq = 7001;
    ack.ack = synack.seq + 1;
    ack.flags = c.answer;
    a.link->Deliver(testing::TCPPacketBytes(ack));
    t.join();
    if (c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.want);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)->EndpointState(), EndpointState::StateEstablished);
    EXPECT_EQ((*got)->h, nullptr);
    (*got)->Abort();
  }
}

TEST_F(ConnTest, LateFinWait2FiringDoesNotCutTimeWaitShort) {
  Establish();
  c->Close();
  ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateFinWait2; }));
  testing::Settle(c.get());
  c->LockUser();
  EXPECT_NE(c->finWait2Timer, nullptr);
  c->UnlockUser();
  s->Close();
  ASSERT_TRUE(Eventually([&] { return b.proto->timeWaitRecords().size() == 1; }));
  // Until s saw the ACK of its FIN, moving the clock would resend that FIN, and the copy would
  // restart c's TIME-WAIT.
  ASSERT_TRUE(Eventually([&] { return s->EndpointState() == EndpointState::StateClose; }));
  testing::Settle(c.get());
  // The FIN-WAIT-2 expiry that was already waiting for the lock when TIME-WAIT began.
  c->finWait2TimerExpired();
  EXPECT_EQ(b.proto->timeWaitRecords().size(), 1u);
  clock->Advance(seconds(59));
  EXPECT_EQ(b.proto->timeWaitRecords().size(), 1u);
  clock->Advance(seconds(1));
  EXPECT_TRUE(b.proto->timeWaitRecords().empty());
  c->Wait();  // returns at once on a closed endpoint
}

// A paused stack's processors serve nothing until it resumes; a resume without a pause posts
// nothing that would let a processor run through the next pause.
TEST_F(ConnTest, PausedProcessorsServeNothingUntilResume) {
  Establish();
  b.StopDelivery();
  const std::vector<uint8_t> data(1400, 7);
  auto deliverBulk = [&] {
    b.ClearSent();
    SpanPayloader p(data);
    ASSERT_EQ(*c->Write(p, {}), 1400);
    const Frame seg = LastSent(b);
    ASSERT_EQ(seg.payload, 1400u);
    stack::DeliveryBatch batch;  // bulk data in an open batch goes to the processors
    a.link->Deliver(seg.bytes);
  };
  auto drain = [&] {
    uint8_t buf[8192];
    SliceWriter w(buf);
    auto r = s->Read(w, {});
    return r.has_value() && r->count == 1400;
  };

  a.proto->Resume();  // not paused: must not hand the processors a spare resume
  a.proto->Pause();
  deliverBulk();
  // The processors are parked: the segment stays queued however long we wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(s->Readiness(waiter::ReadableMask), 0u);
  a.proto->Resume();
  ASSERT_TRUE(Eventually([&] { return s->Readiness(waiter::ReadableMask) != 0; }));
  ASSERT_TRUE(drain());

  // And once more: a second pause parks them again.
  a.proto->Pause();
  deliverBulk();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(s->Readiness(waiter::ReadableMask), 0u);
  a.proto->Resume();
  EXPECT_TRUE(Eventually([&] { return s->Readiness(waiter::ReadableMask) != 0; }));
}

// A raw endpoint of TCP is registered for the protocol: the NIC's raw delivery of a TCP packet
// (what the IP layer hands it for every packet it receives) reaches it, whole.
TEST_F(ConnTest, RawEndpointOfTCPGetsCopiesOfTheSegments) {
  waiter::Queue rq;
  auto raw = a.proto->NewRawEndpoint(0x0800, &rq);
  ASSERT_TRUE(raw) << raw.error().String();
  auto via_stack = a.s->NewRawEndpoint(6, 0x0800, &rq, /*associated=*/true);
  EXPECT_EQ(via_stack.error(), ErrNotPermitted) << "a stack without raw sockets refuses them";
  Establish();
  const Frame f = LastSent(b);
  stack::PacketBuffer* pkt =
      stack::NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(f.bytes)});
  pkt->NetworkProtocolNumber = 0x0800;
  pkt->NICID = 1;
  (void)pkt->NetworkHeader().Consume(20);
  a.s->GetNIC(1)->DeliverRawPacket(6, pkt);
  pkt->DecRef();
  EXPECT_NE((*raw)->Readiness(waiter::ReadableMask), 0);
  std::vector<uint8_t> buf(f.bytes.size() + 16);
  SliceWriter w(buf);
  auto r = (*raw)->Read(w, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->count, static_cast<int64_t>(f.bytes.size()));
  EXPECT_TRUE(std::equal(f.bytes.begin(), f.bytes.end(), buf.begin()));
  (*raw)->Close();
}

}  // namespace
}  // namespace pkg::tcpip::transport::tcp
