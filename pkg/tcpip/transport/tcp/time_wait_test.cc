// TIME-WAIT records: what a record does with each kind of segment of its four-tuple, its expiry
// on the stack's clock, its restart, and the bound on their number.
#include "pkg/tcpip/transport/tcp/time_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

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

const Address kA = AddrFrom4({192, 0, 2, 1});
const Address kB = AddrFrom4({192, 0, 2, 2});

// The timestamp option (NOP NOP TS) with `val` and `ecr`.
std::vector<uint8_t> TSOption(uint32_t val, uint32_t ecr) {
  return {1,
          1,
          8,
          10,
          static_cast<uint8_t>(val >> 24),
          static_cast<uint8_t>(val >> 16),
          static_cast<uint8_t>(val >> 8),
          static_cast<uint8_t>(val),
          static_cast<uint8_t>(ecr >> 24),
          static_cast<uint8_t>(ecr >> 16),
          static_cast<uint8_t>(ecr >> 8),
          static_cast<uint8_t>(ecr)};
}

// A connection from b to a's listener on port 80 whose server (s, on a) closed first: once both
// FINs are acknowledged, s is gone and a holds its record.
class TimeWaitTest : public ::testing::Test {
 protected:
  TimeWaitTest() : clock(std::make_shared<FakeClock>()), a(clock, kA), b(clock, kB) {
    a.ConnectTo(&b);
    b.ConnectTo(&a);
    l = a.NewEndpoint(&lq);
    EXPECT_EQ(l->Bind({0, kA, 80, {}}), kNoError);
    EXPECT_EQ(l->Listen(16), kNoError);
  }
  ~TimeWaitTest() override {
    if (c) c->Abort();
    if (s) s->Abort();
    l->Close();
    a.StopDelivery();
    b.StopDelivery();
  }

  timeWaitTable& records() { return a.proto->timeWaitRecords(); }
  stack::TransportEndpointID id() const { return {80, kA, cport, kB}; }

  // Leaves the record on a, and stops the delivery between the hosts.
  void EndInTimeWait() {
    c = b.NewEndpoint(&cq);
    ASSERT_EQ(c->Connect({0, kA, 80, {}}), ErrConnectStarted);
    ASSERT_TRUE(Eventually([&] { return l->Readiness(waiter::ReadableMask) != 0; }));
    s = std::static_pointer_cast<endpoint>(l->Accept(nullptr)->endpoint);
    ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateEstablished; }));
    cport = c->GetLocalAddress()->port;
    s->Close();
    ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateCloseWait; }));
    c->Close();
    ASSERT_TRUE(Eventually([&] { return !records().empty(); }));
    ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateClose; }));
    // The endpoint is gone from the demultiplexer and closed; only the record remains. The
    // record goes in first and the endpoint closes after it, on its own processor.
    ASSERT_TRUE(Eventually([&] { return s->EndpointState() == EndpointState::StateClose; }));
    a.StopDelivery();
    b.StopDelivery();
    std::optional<timeWaitRecord> r = records().findForTesting(id());
    ASSERT_TRUE(r.has_value());
    rec = *r;
    a.ClearSent();
  }

  // Delivers one segment from b's port to a's record.
  void Deliver(const testing::TCPPacketSpec& spec) {
    testing::TCPPacketSpec p = spec;
    p.src = kB;
    p.dst = kA;
    p.srcPort = cport;
    p.dstPort = 80;
    a.link->Deliver(testing::TCPPacketBytes(p));
  }

  std::shared_ptr<FakeClock> clock;
  Host a;
  Host b;
  waiter::Queue lq, cq;
  std::shared_ptr<endpoint> l, c, s;
  uint16_t cport = 0;
  timeWaitRecord rec;
};

TEST_F(TimeWaitTest, EachSegmentKindGetsWhatTimeWaitGives) {
  enum class answer { kNone, kAck, kSynAck };
  struct Row {
    std::string name;
    uint8_t flags;
    int32_t seqFromRcvNxt;
    size_t payload;
    // The TSval relative to the record's last one; none when 0.
    int32_t tsFromRecent;
    bool corrupt;
    answer want;
    bool recordStays;
  };
  const Row rows[] = {
      {"retransmitted FIN", header::TCPFlagFin | header::TCPFlagAck, -1, 0, 0, false, answer::kAck,
       true},
      {"in-window RST", header::TCPFlagRst, 0, 0, 0, false, answer::kNone, false},
      {"in-window RST with ACK", header::TCPFlagRst | header::TCPFlagAck, 0, 0, 0, false,
       answer::kNone, false},
      {"RST outside the window", header::TCPFlagRst, 1000, 0, 0, false, answer::kNone, true},
      {"in-window RST with a broken checksum", header::TCPFlagRst, 0, 0, 0, true, answer::kNone,
       true},
      {"in-window bare ACK", header::TCPFlagAck, 0, 0, 0, false, answer::kNone, true},
      {"bare ACK with an old timestamp", header::TCPFlagAck, 0, 0, -1, false, answer::kAck, true},
      {"data", header::TCPFlagAck | header::TCPFlagPsh, 0, 10, 0, false, answer::kAck, true},
      {"new SYN with a higher sequence number", header::TCPFlagSyn, 100000, 0, 0, false,
       answer::kSynAck, false},
      {"new SYN below RCV.NXT with a newer timestamp", header::TCPFlagSyn, -100000, 0, 1, false,
       answer::kSynAck, false},
      {"old SYN below RCV.NXT", header::TCPFlagSyn, -100000, 0, 0, false, answer::kAck, true},
      {"SYN with an old timestamp", header::TCPFlagSyn, 100000, 0, -1, false, answer::kAck, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row on a connection of its own; the one before ends as the row left it.
    if (s) s->Abort();
    if (c) c->Abort();
    for (size_t n = records().size(); n > 0; n = records().size()) {
      clock->Advance(seconds(60));
      if (records().size() == n) break;
    }
    a.ConnectTo(&b);
    b.ConnectTo(&a);
    ASSERT_NO_FATAL_FAILURE(EndInTimeWait());
    if (row.tsFromRecent != 0) {
      ASSERT_TRUE(rec.ts) << "the stacks agree on timestamps";
    }
    testing::TCPPacketSpec p;
    p.flags = row.flags;
    p.seq = rec.rcvNxt.raw() + static_cast<uint32_t>(row.seqFromRcvNxt);
    p.ack = (row.flags & header::TCPFlagAck) != 0 ? rec.sndNxt.raw() : 0;
    p.payload.assign(row.payload, 'x');
    p.corruptChecksum = row.corrupt;
    if (row.tsFromRecent != 0) {
      p.options = TSOption(rec.tsRecent + static_cast<uint32_t>(row.tsFromRecent), 0);
    }
    Deliver(p);
    // What a sent to this row's port (the half-open connections of earlier rows may still
    // repeat their SYN-ACKs to theirs).
    const auto toRow = [&] {
      std::vector<Frame> out;
      for (const Frame& f : a.Sent()) {
        if (f.dstPort == cport) out.push_back(f);
      }
      return out;
    };
    switch (row.want) {
      case answer::kNone:
        std::this_thread::sleep_for(milliseconds(20));
        EXPECT_TRUE(toRow().empty());
        break;
      case answer::kAck: {
        ASSERT_TRUE(Eventually([&] { return !toRow().empty(); }));
        const Frame f = toRow()[0];
        EXPECT_EQ(f.flags, header::TCPFlagAck);
        EXPECT_EQ(f.seq, rec.sndNxt.raw());
        EXPECT_EQ(f.ack, rec.rcvNxt.raw());
        EXPECT_EQ(f.srcPort, 80);
        EXPECT_EQ(f.dstPort, cport);
        break;
      }
      case answer::kSynAck: {
        ASSERT_TRUE(Eventually([&] { return !toRow().empty(); }));
        const Frame f = toRow()[0];
        EXPECT_EQ(f.flags, header::TCPFlagSyn | header::TCPFlagAck);
        EXPECT_EQ(f.ack, p.seq + 1);
        break;
      }
    }
    EXPECT_EQ(records().findForTesting(id()).has_value(), row.recordStays);
  }
}

TEST_F(TimeWaitTest, ExpiryFreesTheRecordAndARetransmittedFinRestartsIt) {
  ASSERT_NO_FATAL_FAILURE(EndInTimeWait());
  clock->Advance(seconds(30));
  EXPECT_EQ(records().size(), 1u);
  testing::TCPPacketSpec fin;
  fin.flags = header::TCPFlagFin | header::TCPFlagAck;
  fin.seq = rec.rcvNxt.raw() - 1;
  fin.ack = rec.sndNxt.raw();
  Deliver(fin);
  ASSERT_TRUE(a.WaitSent(1));
  // 60 s from the FIN, not from the start.
  clock->Advance(seconds(59));
  EXPECT_EQ(records().size(), 1u);
  clock->Advance(seconds(1));
  EXPECT_EQ(records().size(), 0u);
  // With the record gone, a segment of the four-tuple is answered with a reset.
  a.ClearSent();
  Deliver(fin);
  ASSERT_TRUE(a.WaitSent(1));
  EXPECT_NE(a.Sent()[0].flags & header::TCPFlagRst, 0);
}

TEST_F(TimeWaitTest, AnEndpointTheOwnerStillHoldsStaysWholeUntilClosed) {
  c = b.NewEndpoint(&cq);
  ASSERT_EQ(c->Connect({0, kA, 80, {}}), ErrConnectStarted);
  ASSERT_TRUE(Eventually([&] { return l->Readiness(waiter::ReadableMask) != 0; }));
  s = std::static_pointer_cast<endpoint>(l->Accept(nullptr)->endpoint);
  ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateEstablished; }));
  cport = c->GetLocalAddress()->port;
  ASSERT_EQ(s->Shutdown(ShutdownWrite), kNoError);
  ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateCloseWait; }));
  c->Close();
  ASSERT_TRUE(Eventually([&] { return s->EndpointState() == EndpointState::StateTimeWait; }));
  testing::Settle(s.get());
  EXPECT_TRUE(records().empty());
  s->Close();
  EXPECT_EQ(s->EndpointState(), EndpointState::StateClose);
  EXPECT_TRUE(records().findForTesting(id()).has_value());
}

TEST_F(TimeWaitTest, AFullTableRecyclesItsOldestRecord) {
  auto t = std::make_shared<timeWaitTable>(a.s.get(), &a.proto->options(), 2);
  std::vector<stack::TransportEndpointID> ids;
  for (uint16_t p = 1000; p < 1003; p++) {
    timeWaitRecord r;
    r.id = {80, kA, p, kB};
    r.net = 0x0800;
    r.nic = 1;
    ids.push_back(r.id);
    t->add(r);
    clock->Advance(seconds(1));
  }
  EXPECT_EQ(t->size(), 2u);
  EXPECT_FALSE(t->findForTesting(ids[0]).has_value());
  EXPECT_TRUE(t->findForTesting(ids[1]).has_value());
  EXPECT_TRUE(t->findForTesting(ids[2]).has_value());
  // A connect may take over a record only when reuse is allowed and it is a second old.
  EXPECT_FALSE(t->takeOver(ids[2], false));
  EXPECT_TRUE(t->takeOver(ids[2], true));
  EXPECT_EQ(t->size(), 1u);
  EXPECT_TRUE(t->takeOver(ids[0], false));  // no record
}

}  // namespace
}  // namespace pkg::tcpip::transport::tcp
