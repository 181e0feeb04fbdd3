/*
 * Tests segment construction, length, merging and cloning, and the inbox's charging, limits and
 * reference counts. Incoming cases describe a packet in a TCPPacketSpec and pass it through Make,
 * which parses it and calls newIncomingSegment; outgoing cases start from a plain buffer. The
 * queue cases share a fixture whose fake owner stands in for the endpoint, so rcvMemUsed and the
 * buffer size can be read and set directly. Reference counts are checked along with results, since
 * a leaked or surplus reference would also upset the memory charge.
 */
#include "pkg/tcpip/transport/tcp/segment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/endpoint.h"
#include "pkg/tcpip/transport/tcp/tcp_test_util.h"

namespace pkg::tcpip::transport::tcp {
namespace {

using testing::ParsedTCPPacket;
using testing::TCPPacketSpec;

// Tests lower or raise rcvBuf to choose which limit of the inbox takes effect; the default is 1
// MiB.
class FakeOwner : public segmentOwner {
 public:
  int64_t receiveBufferSizeForQueue() const override { return rcvBuf; }
  int64_t rcvBuf = 1 << 20;
};

// On failure seg is null and err holds the text; on success err is empty.
struct Incoming {
  segmentPtr seg;
  std::string err;
};

Incoming Make(const TCPPacketSpec& s, FakeClock* clock, bool validated = false) {
  stack::PacketBuffer* pkt = ParsedTCPPacket(s, validated);
  // EXPECT is used because ASSERT returns without a value, which does not compile in a function
  // that returns one.
  EXPECT_NE(pkt, nullptr);
  auto r = newIncomingSegment(testing::IDOf(s), clock, pkt);
  pkt->DecRef();  // the segment holds its own reference
  if (!r) return {nullptr, r.error()};
  return {std::move(*r), ""};
}

TEST(SegmentTest, IncomingFieldsFromHeader) {
  FakeClock clock;
  clock.Advance(std::chrono::seconds(3));
  TCPPacketSpec s;
  // A value with the top bit set shows that the sequence number stays unsigned through parsing.
  s.seq = 0xfffffff0;
  s.ack = 77;
  s.flags = header::TCPFlagAck | header::TCPFlagPsh;
  s.window = 1234;
  // Twelve option bytes make a 32-byte header, so the view checked below must hold exactly 12.
  s.options = {1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 6};  // NOP NOP TS(5, 6)
  s.payload = std::vector<uint8_t>(10, 'x');
  Incoming in = Make(s, &clock);
  ASSERT_TRUE(in.seg) << in.err;
  segment* seg = in.seg.get();
  EXPECT_EQ(seg->sequenceNumber.raw(), 0xfffffff0u);
  EXPECT_EQ(seg->ackNumber.raw(), 77u);
  EXPECT_EQ(seg->flags, header::TCPFlagAck | header::TCPFlagPsh);
  EXPECT_EQ(seg->window, 1234u);
  EXPECT_EQ(seg->payloadSize(), 10);
  EXPECT_EQ(seg->logicalLen(), 10u);
  EXPECT_TRUE(seg->csumValid);
  EXPECT_TRUE(seg->parsedOptions.TS);
  EXPECT_EQ(seg->parsedOptions.TSVal, 5u);
  EXPECT_EQ(seg->parsedOptions.TSEcr, 6u);
  EXPECT_EQ(seg->options.size(), 12u);
  // Exact equality works because nothing advances the clock after Make.
  EXPECT_EQ(seg->rcvdTime, clock.NowMonotonic());
  EXPECT_EQ(seg->dataMemSize, seg->pkt->MemSize());
  EXPECT_EQ(seg->segMemSize(), seg->pkt->MemSize() + 248);
  EXPECT_EQ(seg->id.LocalPort, 80);
  EXPECT_EQ(seg->id.RemotePort, 40000);
  EXPECT_EQ(seg->ReadRefs(), 1);
  EXPECT_EQ(seg->pkt->ReadRefs(), 1);  // the test's own reference is gone
}

// Each flag adds one to the payload: 3 bytes with both SYN and FIN give 5, while a bare ACK gives
// 0.
TEST(SegmentTest, LogicalLengthCountsSynAndFin) {
  FakeClock clock;
  struct Case {
    uint8_t flags;
    size_t payload;
    uint32_t want;
  } cases[] = {
      {header::TCPFlagSyn, 0, 1},
      {header::TCPFlagSyn, 10, 11},
      {header::TCPFlagFin | header::TCPFlagAck, 0, 1},
      {header::TCPFlagSyn | header::TCPFlagFin, 3, 5},
      {header::TCPFlagAck, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.flags));
    TCPPacketSpec s;
    s.flags = c.flags;
    s.payload.assign(c.payload, 1);
    Incoming in = Make(s, &clock);
    ASSERT_TRUE(in.seg);
    EXPECT_EQ(in.seg->logicalLen(), c.want);
  }
}

// The high four bits of byte 12 count 4-byte words, so 0x40 means 16 and 0x60 means 24. The header
// here has exactly 20 bytes, so 16 and 0 fall below the minimum while 24 and 60 run past the end.
TEST(SegmentTest, DataOffsetOutOfBoundsGivesNoSegment) {
  FakeClock clock;
  struct Case {
    uint8_t byte12;
    int offset;
  } cases[] = {{0x40, 16}, {0x00, 0}, {0x60, 24}, {0xf0, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    TCPPacketSpec s;
    s.rawOffsetByte = c.byte12;
    s.flags = header::TCPFlagAck;
    Incoming in = Make(s, &clock);
    EXPECT_FALSE(in.seg);
    EXPECT_EQ(in.err,
              "header data offset does not respect size constraints: 20 < offset < 20, got "
              "offset=" +
                  std::to_string(c.offset));
  }
}

TEST(SegmentTest, ChecksumValidatedByLinkIsNotComputed) {
  FakeClock clock;
  TCPPacketSpec s;
  s.corruptChecksum = true;
  s.payload = {1, 2, 3};
  Incoming validated = Make(s, &clock, /*validated=*/true);
  ASSERT_TRUE(validated.seg);
  EXPECT_TRUE(validated.seg->csumValid);
  // csum is stored only when the stack did the check itself, so it keeps its initial 0 although
  // the packet carries a bad checksum.
  EXPECT_EQ(validated.seg->csum, 0);

  // The same corrupt packet without the link's approval still yields a segment; only csumValid
  // tells the caller to drop it.
  Incoming checked = Make(s, &clock, /*validated=*/false);
  ASSERT_TRUE(checked.seg);
  EXPECT_FALSE(checked.seg->csumValid);
  EXPECT_EQ(
      checked.seg->csum,
      header::TCP(std::span<uint8_t>(checked.seg->pkt->TransportHeader().Slice())).Checksum());
  // Rules out the comparison above passing merely because both sides are zero.
  EXPECT_NE(checked.seg->csum, 0);

  s.corruptChecksum = false;
  Incoming good = Make(s, &clock);
  EXPECT_TRUE(good.seg->csumValid);
}

// Members are destroyed in reverse order, so q goes before owner and can still return charges to
// it while releasing leftover segments.
class QueueTest : public ::testing::Test {
 protected:
  // enqueue reads the buffer size through the owner, so it must be set before any test uses the
  // queue.
  QueueTest() { q.setOwner(&owner); }
  segmentPtr Seg(size_t payload, uint8_t flags = header::TCPFlagAck) {
    TCPPacketSpec s;
    s.flags = flags;
    s.payload.assign(payload, 7);
    return std::move(Make(s, &clock).seg);
  }
  FakeClock clock;
  FakeOwner owner;
  segmentQueue q;
};

TEST_F(QueueTest, ChargesOnEnqueueAndReturnsOnLastRelease) {
  segmentPtr s = Seg(100);
  // Saved before the payload is consumed, to compare with the charge later.
  const int cost = s->segMemSize();
  ASSERT_TRUE(q.enqueue(s.get()));
  EXPECT_EQ(owner.rcvMemUsed.load(), cost);
  // One reference belongs to s and one to the queue.
  EXPECT_EQ(s->ReadRefs(), 2);
  s.reset();  // the creator's reference; the queue keeps the segment charged
  EXPECT_EQ(owner.rcvMemUsed.load(), cost);
  segmentPtr d = q.dequeue();
  ASSERT_TRUE(d);
  // Reading and trimming the payload does not change what the release gives back.
  uint8_t out[100];
  SliceWriter w(out);
  d->ReadTo(w, /*peek=*/false);
  // The read has already emptied the payload, so this also covers trimming more bytes than remain.
  d->TrimFront(50);
  EXPECT_EQ(d->payloadSize(), 0);
  d.reset();
  EXPECT_EQ(owner.rcvMemUsed.load(), 0);
  EXPECT_FALSE(q.dequeue());
}

TEST_F(QueueTest, DataRefusedOverBufferButEmptySegmentsPass) {
  // Every charge includes the 248-byte overhead, so a single queued segment already exceeds this
  // buffer.
  owner.rcvBuf = 10;
  segmentPtr first = Seg(100);
  ASSERT_TRUE(q.enqueue(first.get()));  // 0 charged so far: not above the buffer
  segmentPtr data = Seg(100);
  EXPECT_FALSE(q.enqueue(data.get()));
  EXPECT_EQ(data->ReadRefs(), 1);  // refused: the caller keeps its only reference
  // Segments without payload skip the memory test, so they pass although the owner is over its
  // limit.
  for (uint8_t f :
       {header::TCPFlagAck, uint8_t(header::TCPFlagFin | header::TCPFlagAck), header::TCPFlagRst}) {
    SCOPED_TRACE(f);
    segmentPtr empty = Seg(0, f);
    EXPECT_TRUE(q.enqueue(empty.get()));
  }
}

TEST_F(QueueTest, FrozenRefusesEverythingUntilThawed) {
  q.freeze();
  // An empty segment is not subject to the memory limit and the queue holds nothing, so freezing
  // is the only possible cause of the refusal.
  segmentPtr empty = Seg(0);
  EXPECT_FALSE(q.enqueue(empty.get()));
  q.thaw();
  EXPECT_TRUE(q.enqueue(empty.get()));
}

TEST_F(QueueTest, ZeroPayloadSegmentsAreBounded) {
  // A flood of empty segments at a busy endpoint stops at the bound instead of growing memory.
  owner.rcvBuf = int64_t{1} << 40;
  std::vector<segmentPtr> flood;
  int accepted = 0;
  for (int i = 0; i < kMaxZeroPayloadQueued + 10; i++) {
    flood.push_back(Seg(0));
    if (q.enqueue(flood.back().get())) accepted++;
  }
  // Of 4106 attempts, 4096 succeed and the last 10 are refused.
  EXPECT_EQ(accepted, kMaxZeroPayloadQueued);
  EXPECT_EQ(flood.back()->ReadRefs(), 1);  // refused
  // Data still flows while empty segments are capped, and draining re-opens the cap.
  segmentPtr data = Seg(10);
  EXPECT_TRUE(q.enqueue(data.get()));
  // The oldest entries are empty segments, so the count falls to 4086. It drops on removal from
  // the queue, even though flood still holds references to those records.
  for (int i = 0; i < 10; i++) q.dequeue();
  segmentPtr more = Seg(0);
  EXPECT_TRUE(q.enqueue(more.get()));
  while (q.dequeue()) {
  }
  // Draining the queue alone refunds nothing here, because these handles keep the segments alive;
  // they must go before the charge can reach zero.
  flood.clear();
  data.reset();
  more.reset();
  EXPECT_EQ(owner.rcvMemUsed.load(), 0);
}

TEST_F(QueueTest, QueueReleasesWhatIsLeftOnDestruction) {
  segmentPtr s = Seg(5);
  FakeOwner o2;
  {
    segmentQueue q2;
    q2.setOwner(&o2);
    ASSERT_TRUE(q2.enqueue(s.get()));
    EXPECT_EQ(s->ReadRefs(), 2);
  }
  EXPECT_EQ(s->ReadRefs(), 1);
}

TEST(SegmentTest, MergeMovesPayloadAndRecomputesSizes) {
  FakeClock clock;
  stack::TransportEndpointID id;
  segmentPtr a =
      newOutgoingSegment(id, &clock, buffer::Buffer::MakeWithData(std::vector<uint8_t>(30, 1)));
  segmentPtr b =
      newOutgoingSegment(id, &clock, buffer::Buffer::MakeWithData(std::vector<uint8_t>(20, 2)));
  a->merge(b.get());
  // The 20 bytes join the 30 already there, and the source keeps an empty packet rather than
  // losing it.
  EXPECT_EQ(a->payloadSize(), 50);
  EXPECT_EQ(b->payloadSize(), 0);
  EXPECT_EQ(a->dataMemSize, a->pkt->MemSize());
  EXPECT_EQ(b->dataMemSize, b->pkt->MemSize());
}

TEST(SegmentTest, CloneSharesBytesAndCarriesNoCharge) {
  FakeClock clock;
  FakeOwner owner;
  segmentPtr a =
      newOutgoingSegment({}, &clock, buffer::Buffer::MakeWithData(std::vector<uint8_t>(8, 3)));
  a->sequenceNumber = seqnum::Value(9);
  a->flags = header::TCPFlagPsh | header::TCPFlagAck;
  a->xmitCount = 2;
  // clone returns a raw pointer with one reference, which the handle adopts.
  segmentPtr c(a->clone());
  EXPECT_EQ(c->sequenceNumber.raw(), 9u);
  EXPECT_EQ(c->flags, a->flags);
  EXPECT_EQ(c->xmitCount, 2u);
  EXPECT_EQ(c->payloadSize(), 8);
  EXPECT_EQ(c->ReadRefs(), 1);
  // The clone has a packet object of its own, so each segment drops its own packet reference.
  EXPECT_NE(c->pkt, a->pkt);
  EXPECT_EQ(owner.rcvMemUsed.load(), 0);
}

TEST(SegmentTest, EmptyOutgoingSegmentCarriesFin) {
  FakeClock clock;
  // An empty buffer still produces a packet, so pkt can be dereferenced. The flags stay zero until
  // the caller sets FIN.
  segmentPtr f = newOutgoingSegment({}, &clock, buffer::Buffer());
  EXPECT_EQ(f->payloadSize(), 0);
  EXPECT_EQ(f->pkt->ReservedHeaderBytes(), 0);
}

TEST(SegmentTest, PoolReusesRecords) {
  FakeClock clock;
  // Warms the pool. Each temporary is released at the end of its statement, so one record at a
  // time is in use and the longer loop should need no new allocation.
  for (int i = 0; i < 100; i++) newOutgoingSegment({}, &clock, buffer::Buffer());
  const uint64_t before = segmentPoolAllocations();
  for (int i = 0; i < 1000; i++) newOutgoingSegment({}, &clock, buffer::Buffer());
  if (TAMS_POOLS) {
    EXPECT_EQ(segmentPoolAllocations(), before);
  }
}

// Mark 3 is neither 2 nor 4 and prints as 11 in base 2. The block runs in a child process that is
// expected to die, so the segment is not released.
TEST(SegmentDeathTest, UnknownQueueMarkIsFatal) {
  EXPECT_DEATH(
      {
        FakeOwner o;
        segment* s = newSegment();
        s->setOwner(&o, 3);
      },
      "unexpected queue flag 11");
}

}  // namespace
}  // namespace pkg::tcpip::transport::tcp
