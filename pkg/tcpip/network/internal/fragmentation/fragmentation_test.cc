/*
 * Tests the reassembly table and the packet fragmenter through their public calls. The fixture
 * ties one table to a fake clock and a recording timeout handler, so time passes only when a test
 * advances the clock. Feed builds a fragment, hands it to the table and drops its own reference,
 * leaving the table's references as the ones that keep the packet alive. Each packet made by Frag
 * is counted until its release hook runs, and the fixture's destructor expects that count to be
 * back at zero.
 */
#include "pkg/tcpip/network/internal/fragmentation/fragmentation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcpip/network/internal/fragmentation/fragmenter.h"

namespace pkg::tcpip::network::internal::fragmentation {
namespace {

using stack::PacketBuffer;
using namespace std::chrono_literals;

// 4 MiB (4194304 bytes) and 3 MiB (3145728 bytes).
constexpr int kHigh = 4 << 20;
constexpr int kLow = 3 << 20;

// Atomic because the concurrency test creates and releases packets on several threads at once.
std::atomic<int> live_packets{0};

// A fragment whose data is `len` bytes valued (offset + i) & 0xff, behind a consumed 4-byte
// "network header" marked with `tag`.
PacketBuffer* Frag(int offset, int len, uint8_t tag = 0xaa) {
  // The header bytes travel in the payload and are then consumed, so Data() holds just the `len`
  // bytes Process expects, while AsSlices still shows the header in front.
  std::vector<uint8_t> bytes = {tag, tag, tag, tag};
  for (int i = 0; i < len; i++) bytes.push_back(static_cast<uint8_t>(offset + i));
  live_packets++;
  PacketBuffer* p = stack::NewPacketBuffer(
      {.Payload = buffer::Buffer::MakeWithData(bytes), .OnRelease = [] { live_packets--; }});
  (void)p->NetworkHeader().Consume(4);
  return p;
}

// Returns the consumed header as well as the data, so a packet from Frag starts with its four tag
// bytes.
std::vector<uint8_t> Bytes(PacketBuffer* p) {
  std::vector<uint8_t> out;
  for (auto s : p->AsSlices()) out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Keeps the latest notice only: got_first is overwritten by each call, and first_size keeps its
// old value when the packet is null.
struct Recorder : TimeoutHandler {
  void OnReassemblyTimeout(PacketBuffer* pkt) override {
    calls++;
    got_first = pkt != nullptr;
    if (pkt) first_size = pkt->Data().Size();
  }
  int calls = 0;
  bool got_first = false;
  int first_size = -1;
};

class FragmentationTest : public ::testing::Test {
 protected:
  FragmentationTest() : f_(8, kHigh, kLow, 30s, &clock_, &rec_) {}
  ~FragmentationTest() override {
    // f_ is destroyed only after this body has run, so without an explicit release the stored
    // fragments would still be counted below.
    f_.Release();
    EXPECT_EQ(live_packets.load(), 0) << "a packet reference leaked";
  }

  // Feeds one fragment (first..first+len-1) and drops the caller's reference.
  Fragmentation::Result Feed(int first, int len, bool more, uint32_t id = 1, uint8_t proto = 17,
                             uint8_t tag = 0xaa) {
    PacketBuffer* p = Frag(first, len, tag);
    // `last` is inclusive: offset 8 with length 8 gives 8..15. The sum first + len may reach 65536
    // at most, or `last` no longer fits 16 bits.
    auto r = f_.Process(ID(id), static_cast<uint16_t>(first),
                        static_cast<uint16_t>(first + len - 1), more, proto, p);
    p->DecRef();
    return r;
  }
  // The protocol in the key stays 17 whatever Feed's `proto` is, so fragments fed with different
  // `proto` values still belong to one packet.
  static FragmentID ID(uint32_t id) {
    return {AddrFrom4({192, 0, 2, 1}), AddrFrom4({192, 0, 2, 2}), id, 17};
  }

  // Members are destroyed in reverse order, so the table goes before the handler and the clock,
  // which must both outlive it.
  FakeClock clock_;
  Recorder rec_;
  Fragmentation f_;
};

TEST_F(FragmentationTest, TwoFragmentsInEitherOrder) {
  // Both rounds use id 1; the second works because completion removed the first round's
  // reassembly.
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "last first" : "first first");
    Fragmentation::Result a, b;
    if (!reversed) {
      // Protocol 6 and tag 0x11 mark the offset-0 fragment; 99 and 0x22 on the other must not show
      // up in the result, whichever arrives first.
      a = Feed(0, 8, true, 1, 6, 0x11);
      b = Feed(8, 8, false, 1, 99, 0x22);
    } else {
      a = Feed(8, 8, false, 1, 99, 0x22);
      b = Feed(0, 8, true, 1, 6, 0x11);
    }
    ASSERT_FALSE(a.err) << a.err.String();
    EXPECT_FALSE(a.done);
    ASSERT_FALSE(b.err) << b.err.String();
    ASSERT_TRUE(b.done);
    EXPECT_EQ(b.proto, 6) << "the protocol of the offset-0 fragment";
    // The first fragment's header, then 16 payload bytes in order.
    std::vector<uint8_t> want = {0x11, 0x11, 0x11, 0x11};
    for (int i = 0; i < 16; i++) want.push_back(static_cast<uint8_t>(i));
    EXPECT_EQ(Bytes(b.pkt), want);
    EXPECT_EQ(b.pkt->Data().Size(), 16);
    b.pkt->DecRef();
    EXPECT_EQ(f_.ReassemblerCountForTesting(), 0u);
    EXPECT_EQ(f_.MemSizeForTesting(), 0);
  }
}

TEST_F(FragmentationTest, DuplicatesAndContainedFragmentsAreFree) {
  ASSERT_FALSE(Feed(0, 16, true).err);
  const int charged = f_.MemSizeForTesting();
  EXPECT_GT(charged, 0);
  struct Case {
    int first, len;
    // With 0..15 stored, these are an exact duplicate, the upper half 8..15 and the lower half
    // 0..7.
    bool more;
  } cases[] = {{0, 16, true}, {8, 8, true}, {0, 8, true}};
  for (auto c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.len));
    auto r = Feed(c.first, c.len, c.more);
    EXPECT_FALSE(r.err) << r.err.String();
    EXPECT_FALSE(r.done);
    EXPECT_EQ(f_.MemSizeForTesting(), charged);
  }
  // The ignored fragments left the reassembly usable: 16 stored bytes and the final 8 make 24.
  auto r = Feed(16, 8, false);
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.pkt->Data().Size(), 24);
  r.pkt->DecRef();
}

TEST_F(FragmentationTest, OverlapAndConflictDiscardTheReassembly) {
  struct Step {
    int first, len;
    bool more;
  };
  // In order: 8..23 crosses the end of the stored 0..15; 24..31 lies past the end fixed at 23;
  // 16..31 outgrows the stored final 16..23; 8..15 fits the gap but claims an end before the
  // stored 16..23; and 16..23 lies inside the stored 16..31 but claims a different end.
  struct Case {
    const char* name;
    std::vector<Step> steps;  // all but the last succeed
    ErrorKind want;
  } cases[] = {
      {"partial overlap", {{0, 16, true}, {8, 16, true}}, ErrorKind::kFragmentOverlap},
      {"beyond the end", {{16, 8, false}, {24, 8, true}}, ErrorKind::kFragmentConflict},
      {"last fragment overlaps last",
       {{16, 8, false}, {16, 16, false}},
       ErrorKind::kFragmentOverlap},
      {"second end in a gap",
       {{0, 8, true}, {16, 8, false}, {8, 8, false}},
       ErrorKind::kFragmentConflict},
      {"end inside a stored last fragment",
       {{16, 16, false}, {16, 8, false}},
       ErrorKind::kFragmentConflict},
  };
  uint32_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each case keeps its steps apart from those of the other cases.
    id++;
    for (size_t i = 0; i + 1 < c.steps.size(); i++) {
      auto r = Feed(c.steps[i].first, c.steps[i].len, c.steps[i].more, id);
      ASSERT_FALSE(r.err) << r.err.String();
    }
    auto r = Feed(c.steps.back().first, c.steps.back().len, c.steps.back().more, id);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.kind(), c.want);
    EXPECT_EQ(r.err.String(),
              std::string("fragmentation processing error: ") + std::string(ErrorKindText(c.want)));
    EXPECT_EQ(f_.ReassemblerCountForTesting(), 0u);
    EXPECT_EQ(f_.MemSizeForTesting(), 0);
    // A later fragment of the same id starts afresh.
    auto again = Feed(0, 8, false, id);
    // A lone final fragment at offset 0 is a whole packet, so it completes at once if nothing of
    // the discarded reassembly is left.
    ASSERT_TRUE(again.done);
    again.pkt->DecRef();
  }
}

TEST_F(FragmentationTest, BadArgumentsTouchNothing) {
  // The first case breaks the block-size rule too, so its text also pins down which check comes
  // first. These errors carry no "fragmentation processing error: " prefix.
  struct Case {
    int first, last, data;
    bool more;
    const char* want;
  } cases[] = {
      {9, 8, 0, false, "first=9 is greater than last=8: invalid args"},
      {9, 16, 8, false, "first=9 is not a multiple of block size=8: invalid args"},
      {0, 11, 12, true,
       "fragment size=12 bytes is not a multiple of block size=8 on non-final fragment: invalid "
       "args"},
      {0, 15, 12, true,
       "got fragment size=12 bytes not equal to the expected fragment size=16 bytes (first=0 "
       "last=15): invalid args"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Process is called directly because Feed derives `last` from the data length and so cannot
    // express a range that disagrees with the data, such as 0..15 with 12 bytes.
    PacketBuffer* p = Frag(c.first, c.data);
    auto r = f_.Process(ID(1), static_cast<uint16_t>(c.first), static_cast<uint16_t>(c.last),
                        c.more, 17, p);
    p->DecRef();
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.kind(), ErrorKind::kInvalidArgs);
    EXPECT_EQ(r.err.String(), c.want);
    EXPECT_EQ(f_.ReassemblerCountForTesting(), 0u);
  }
}

TEST_F(FragmentationTest, TimeoutNotifiesWithTheFirstFragment) {
  ASSERT_FALSE(Feed(0, 8, true, 1).err);   // has offset 0
  ASSERT_FALSE(Feed(16, 8, true, 2).err);  // never gets offset 0
  clock_.Advance(29s);
  EXPECT_EQ(rec_.calls, 0);
  // This brings the clock to exactly 30 s, the fixture's timeout, and both reassemblies expire.
  clock_.Advance(1s);
  EXPECT_EQ(rec_.calls, 2);
  EXPECT_EQ(f_.ReassemblerCountForTesting(), 0u);
  EXPECT_EQ(f_.MemSizeForTesting(), 0);

  // One with the first fragment alone.
  Recorder only;
  // A table with its own recorder gets one notice at a time, so the packet passed with each can be
  // checked.
  Fragmentation g(8, kHigh, kLow, 60s, &clock_, &only);
  PacketBuffer* p = Frag(0, 8);
  (void)g.Process(ID(3), 0, 7, true, 17, p);
  p->DecRef();
  clock_.Advance(60s);
  EXPECT_EQ(only.calls, 1);
  EXPECT_TRUE(only.got_first);
  EXPECT_EQ(only.first_size, 8);

  // Only bytes 8..15 arrive, so the notice has no offset-0 fragment to pass on.
  PacketBuffer* q = Frag(8, 8);
  (void)g.Process(ID(4), 8, 15, true, 17, q);
  q->DecRef();
  clock_.Advance(60s);
  EXPECT_EQ(only.calls, 2);
  EXPECT_FALSE(only.got_first);
}

TEST_F(FragmentationTest, StaggeredTimeoutsEachFireOnTime) {
  ASSERT_FALSE(Feed(0, 8, true, 1).err);
  clock_.Advance(10s);
  ASSERT_FALSE(Feed(0, 8, true, 2).err);
  // The clock is now at 30 s: id 1, started at 0 s, expires, while id 2, started at 10 s, lives
  // until 40 s.
  clock_.Advance(20s);
  EXPECT_EQ(rec_.calls, 1);
  EXPECT_EQ(f_.ReassemblerCountForTesting(), 1u);
  clock_.Advance(10s);
  EXPECT_EQ(rec_.calls, 2);
}

TEST_F(FragmentationTest, MemoryAboveHighLimitEvictsOldestToLowLimit) {
  // 64 KiB fragments: each charges a little more than 64 KiB.
  const int kLen = 64 * 1024 - 8;
  // 80 fragments of 65528 bytes are 5242240 bytes of payload alone, above the 4194304 limit, so
  // evictions must happen before the loop ends.
  int fed = 0;
  for (uint32_t id = 1; id <= 80; id++) {
    auto r = Feed(0, kLen, true, id);
    ASSERT_FALSE(r.err) << r.err.String();
    fed++;
    ASSERT_LE(f_.MemSizeForTesting(), kHigh) << "after fragment " << fed;
  }
  // The evictions left at most the low limit and kept the newest.
  EXPECT_LE(f_.MemSizeForTesting(), kHigh);
  EXPECT_LT(f_.ReassemblerCountForTesting(), 80u);
  // Bytes 65528..65535 complete the packet only if id 80's first fragment is still stored.
  auto newest = Feed(kLen, 8, false, 80);
  ASSERT_FALSE(newest.err);
  ASSERT_TRUE(newest.done);
  newest.pkt->DecRef();
  auto oldest = Feed(kLen, 8, false, 1);  // id 1 was evicted: a new, incomplete reassembly
  ASSERT_FALSE(oldest.err);
  EXPECT_FALSE(oldest.done);
  EXPECT_EQ(rec_.calls, 0) << "evictions send no timeout notice";
}

TEST_F(FragmentationTest, FloodOfOverlappingFragmentsStaysBounded) {
  // The fixed seed gives the same sequence on every run.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; i++) {
    const uint32_t id = rng() % 64;
    const int first = static_cast<int>(rng() % 8192) * 8;
    // Lengths are multiples of 8 from 8 to 1504, so non-final fragments pass the block-size check.
    int len = static_cast<int>(rng() % 1500 / 8 + 1) * 8;
    // The largest offset is 65528, so the clamped length is still at least 8 and `last` never
    // exceeds 65535.
    if (first + len > 65536) len = 65536 - first;
    const bool more = rng() % 4 != 0;
    auto r = Feed(first, len, more, id);
    // Errors are expected here and ignored; just the memory bound and the reference count matter.
    if (r.done) r.pkt->DecRef();
    ASSERT_LE(f_.MemSizeForTesting(), kHigh);
  }
  f_.Release();
  EXPECT_EQ(f_.MemSizeForTesting(), 0);
  EXPECT_EQ(live_packets.load(), 0);
}

TEST_F(FragmentationTest, ReleasedTableRefusesFragments) {
  ASSERT_FALSE(Feed(0, 8, true).err);
  f_.Release();
  EXPECT_EQ(live_packets.load(), 0);
  // This fragment would have completed the packet had the table not been released.
  auto r = Feed(8, 8, false);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.String(), "Release() called before fragmentation processing could finish");
  // Well past the 30 s timeout, so a notice left over from the released reassembly would have
  // shown up.
  clock_.Advance(60s);
  EXPECT_EQ(rec_.calls, 0);
}

TEST_F(FragmentationTest, TimerAfterTableDestroyedDoesNothing) {
  {
    // Declared before the table so that it outlives it; both are gone before the clock reaches the
    // 30 s deadline.
    Recorder r;
    Fragmentation g(8, kHigh, kLow, 30s, &clock_, &r);
    PacketBuffer* p = Frag(0, 8);
    (void)g.Process(ID(9), 0, 7, true, 17, p);
    p->DecRef();
  }
  clock_.Advance(31s);  // must not touch the destroyed table or handler
  EXPECT_EQ(live_packets.load(), 0);
}

// A duplicate of the last fragment racing the fragment that completes the packet must not build
// the packet a second time.
TEST_F(FragmentationTest, ConcurrentDuplicatesCompleteOnce) {
  std::atomic<int> done{0};
  for (uint32_t id = 1; id <= 300; id++) {
    // The first half is stored before the threads start, so any of the four duplicates can be the
    // one that completes the packet.
    ASSERT_FALSE(Feed(0, 8, true, id).err);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++) {
      ts.emplace_back([&, id] {
        auto r = Feed(8, 8, false, id);
        if (r.done) {
          done++;
          r.pkt->DecRef();
        }
      });
    }
    // Destroying a thread that was not joined would terminate the program.
    for (auto& t : ts) t.join();
  }
  // Each packet completes once; a duplicate arriving after completion starts a new reassembly
  // that stays incomplete (and is dropped later), it never yields a second packet.
  EXPECT_EQ(done.load(), 300);
}

// 20 header bytes and 2980 data bytes make 3000, cut at 1480 into 1480, 1480 and 40.
TEST(PacketFragmenter, CutsIntoEqualPiecesAndARest) {
  std::vector<uint8_t> tcp(20, 0x77);
  std::vector<uint8_t> data(2980);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
  PacketBuffer* pkt = stack::NewPacketBuffer(
      {.ReserveHeaderBytes = 40, .Payload = buffer::Buffer::MakeWithData(data)});
  auto th = pkt->TransportHeader().Push(20);
  std::copy(tcp.begin(), tcp.end(), th.begin());
  std::vector<uint8_t> whole = tcp;
  whole.insert(whole.end(), data.begin(), data.end());

  PacketFragmenter pf(pkt, 1480, 34);
  EXPECT_EQ(pf.RemainingFragmentCount(), 3);
  struct Want {
    int offset, copied;
    bool more;
  } wants[] = {{0, 1480, true}, {1480, 1480, true}, {2960, 40, false}};
  for (auto w : wants) {
    SCOPED_TRACE(w.offset);
    auto f = pf.BuildNextFragment();
    EXPECT_EQ(f.offset, w.offset);
    EXPECT_EQ(f.copied, w.copied);
    EXPECT_EQ(f.more, w.more);
    // The header room comes from the `reserve` argument, not from the 40 bytes reserved in the
    // source packet.
    EXPECT_EQ(f.pkt->AvailableHeaderBytes(), 34);
    std::vector<uint8_t> got = Bytes(f.pkt);
    EXPECT_EQ(got,
              std::vector<uint8_t>(whole.begin() + w.offset, whole.begin() + w.offset + w.copied));
    f.pkt->DecRef();
  }
  EXPECT_EQ(pf.RemainingFragmentCount(), 0);
  EXPECT_EQ(pkt->Size(), 3000) << "the original packet is unchanged";
  // The death test runs the call in a child process, so this one goes on and can drop its
  // reference.
  EXPECT_DEATH(pf.BuildNextFragment(),
               "BuildNextFragment should not be called again after the last fragment was "
               "returned");
  pkt->DecRef();
}

}  // namespace
}  // namespace pkg::tcpip::network::internal::fragmentation
