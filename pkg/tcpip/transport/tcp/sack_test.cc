/*
 * Tests the receiver's list of SACK blocks and the sender's scoreboard. Most tables give ranges
 * relative to a base: At makes absolute blocks of them, ToRel converts the results back, and Show
 * turns both sides into text for comparison. The same table thus runs at each of the base sequence
 * numbers, including next to the wrap. Two randomized tests compare the code with a plain model
 * after each step, and the remaining ones use absolute numbers to check limits, the window filter
 * and duplicate reports.
 */
#include "pkg/tcpip/transport/tcp/sack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pkg/tcpip/transport/tcp/sack_scoreboard.h"

namespace pkg::tcpip::transport::tcp {
namespace {

using header::SACKBlock;
using seqnum::Value;

// Blocks relative to a base sequence number, so one table runs at 0 and across the wrap.
struct Rel {
  // Half-open, like the blocks themselves: end is the first byte not covered.
  uint32_t start, end;
};

// The sums may wrap, which is intended: {200,300} at base 0xffffff00 becomes {0xffffffc8, 44}.
SACKBlock At(uint32_t base, Rel r) { return SACKBlock{base + r.start, base + r.end}; }

// Unsigned subtraction undoes the wrap of At: 44 - 0xffffff00 is 300 again. The order of the
// blocks is kept, since the block list is checked for it.
std::vector<Rel> ToRel(uint32_t base, std::span<const SACKBlock> blocks) {
  std::vector<Rel> out;
  for (const SACKBlock& b : blocks) out.push_back({b.Start - base, b.End - base});
  return out;
}

// Rel has no equality operator, so lists are compared as text, which also makes failures readable.
std::string Show(const std::vector<Rel>& v) {
  std::string s;
  for (const Rel& r : v) s += "[" + std::to_string(r.start) + "," + std::to_string(r.end) + ")";
  return s;
}

// The second base lies 256 below the wrap at 2^32 and the third 64 below 2^31, where the sign bit
// changes, so the small offsets of the tables cross both points.
constexpr uint32_t kBases[] = {0, 0xffffff00u, 0x7fffffc0u};

// Each case feeds its steps into one list and checks only the final content and order. In the
// bridging case {250,550} touches {200,300} and {500,600}, so {200,600} replaces both and goes
// ahead of {800,900}. In the case reaching rcvNxt, {100,200} first absorbs {200,300}; the result
// starts at rcvNxt 100 and is dropped with it, leaving {400,500}.
TEST(SACKBlockListTest, UpdateTable) {
  struct Step {
    Rel seg;
    // Each step has its own value, so a case can move the receive point between arrivals: 350 in
    // the third step drops {200,300}, which lies wholly below it.
    uint32_t rcvNxt;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<Rel> want;  // most recent first
  } cases[] = {
      {"first out-of-order range", {{{200, 300}, 100}}, {{200, 300}}},
      {"second range goes first", {{{200, 300}, 100}, {{400, 500}, 100}}, {{400, 500}, {200, 300}}},
      {"touching range merges", {{{200, 300}, 100}, {{300, 400}, 100}}, {{200, 400}}},
      {"range below touching merges", {{{300, 400}, 100}, {{200, 300}, 100}}, {{200, 400}}},
      {"bridging range merges both and moves first",
       {{{200, 300}, 100}, {{500, 600}, 100}, {{800, 900}, 100}, {{250, 550}, 100}},
       {{200, 600}, {800, 900}}},
      {"range inside a block keeps it whole", {{{200, 600}, 100}, {{300, 400}, 100}}, {{200, 600}}},
      {"re-received older block moves first",
       {{{200, 300}, 100}, {{400, 500}, 100}, {{600, 700}, 100}, {{400, 500}, 100}},
       {{400, 500}, {600, 700}, {200, 300}}},
      {"blocks below rcvNxt are dropped on update",
       {{{200, 300}, 100}, {{400, 500}, 100}, {{600, 700}, 350}},
       {{600, 700}, {400, 500}}},
      {"empty range ignored", {{{200, 300}, 100}, {{400, 400}, 100}}, {{200, 300}}},
      {"inverted range ignored", {{{200, 300}, 100}, {{500, 400}, 100}}, {{200, 300}}},
      {"range ending before rcvNxt ignored", {{{200, 300}, 100}, {{10, 50}, 100}}, {{200, 300}}},
      {"range starting at rcvNxt is not stored", {{{100, 150}, 100}}, {}},
      {"range reaching rcvNxt is not stored and takes its neighbours",
       {{{200, 300}, 100}, {{400, 500}, 100}, {{100, 200}, 100}},
       {{400, 500}}},
      {"six blocks are kept",
       {{{200, 210}, 100},
        {{220, 230}, 100},
        {{240, 250}, 100},
        {{260, 270}, 100},
        {{280, 290}, 100},
        {{300, 310}, 100}},
       {{300, 310}, {280, 290}, {260, 270}, {240, 250}, {220, 230}, {200, 210}}},
      {"seventh block pushes out the oldest",
       {{{200, 210}, 100},
        {{220, 230}, 100},
        {{240, 250}, 100},
        {{260, 270}, 100},
        {{280, 290}, 100},
        {{300, 310}, 100},
        {{320, 330}, 100}},
       {{320, 330}, {300, 310}, {280, 290}, {260, 270}, {240, 250}, {220, 230}}},
      {"seventh that merges two leaves five",
       {{{200, 210}, 100},
        {{220, 230}, 100},
        {{240, 250}, 100},
        {{260, 270}, 100},
        {{280, 290}, 100},
        {{300, 310}, 100},
        {{205, 225}, 100}},
       {{200, 230}, {300, 310}, {280, 290}, {260, 270}, {240, 250}}},
  };
  for (uint32_t base : kBases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " base=" + std::to_string(base));
      SACKInfo s;
      for (const Step& st : c.steps) {
        UpdateSACKBlocks(&s, Value(base + st.seg.start), Value(base + st.seg.end),
                         Value(base + st.rcvNxt));
        // Checked after each step, not just at the end, since a later merge could hide a count
        // that had gone over the limit.
        ASSERT_LE(s.NumBlocks, kMaxSACKBlocks);
      }
      EXPECT_EQ(Show(ToRel(base, s.blocks())), Show(c.want));
    }
  }
}

// A block is dropped once rcvNxt reaches its end and cut when rcvNxt falls inside it: for
// {200,300}, 300 removes it and 250 leaves {250,300}. The survivors keep their order, which
// records how recent they are.
TEST(SACKBlockListTest, TrimTable) {
  struct Case {
    std::string name;
    std::vector<Rel> blocks;
    uint32_t rcvNxt;
    std::vector<Rel> want;
  } cases[] = {
      {"nothing to trim", {{400, 500}, {200, 300}}, 100, {{400, 500}, {200, 300}}},
      {"block ending at rcvNxt goes", {{400, 500}, {200, 300}}, 300, {{400, 500}}},
      {"block straddling rcvNxt is cut", {{400, 500}, {200, 300}}, 250, {{400, 500}, {250, 300}}},
      {"everything passed", {{400, 500}, {200, 300}}, 600, {}},
      {"middle block goes, order kept",
       {{600, 700}, {200, 300}, {400, 500}},
       350,
       {{600, 700}, {400, 500}}},
  };
  for (uint32_t base : kBases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " base=" + std::to_string(base));
      SACKInfo s;
      // Filled in directly rather than through UpdateSACKBlocks, so the list starts in exactly the
      // order of the table and only the trimming is tested.
      for (const Rel& r : c.blocks) s.Blocks[s.NumBlocks++] = At(base, r);
      TrimSACKBlockList(&s, Value(base + c.rcvNxt));
      EXPECT_EQ(Show(ToRel(base, s.blocks())), Show(c.want));
    }
  }
}

// Out-of-order arrivals in random order against a model of what was received: the blocks are
// always disjoint, beyond rcvNxt, non-touching, received, and the first is the latest arrival.
TEST(SACKBlockListTest, RandomArrivalsMatchModel) {
  // The fixed seed makes each run draw the same sequence, so a failing base and round can be
  // reproduced.
  std::mt19937 rng(7);
  for (uint32_t base : kBases) {
    for (int round = 0; round < 50; round++) {
      SCOPED_TRACE("base=" + std::to_string(base) + " round=" + std::to_string(round));
      constexpr int kSegs = 40;
      std::vector<bool> got(kSegs, false);
      SACKInfo s;
      uint32_t rcvNxt = 0;  // in segments
      // More draws than segments, so repeats are certain; the check below skips them along with
      // segments already passed by rcvNxt.
      for (int i = 0; i < 60; i++) {
        const int seg = static_cast<int>(rng() % kSegs);
        if (seg < static_cast<int>(rcvNxt) || got[seg]) continue;
        got[seg] = true;
        // The arrival that fills the gap at rcvNxt moves it over all segments received in a row,
        // and the list is trimmed to match. Any other arrival is out of order and goes into the
        // list. Segments are 10 bytes long, so segment 3 is [30,40).
        if (seg == static_cast<int>(rcvNxt)) {
          while (rcvNxt < kSegs && got[rcvNxt]) rcvNxt++;
          TrimSACKBlockList(&s, Value(base + rcvNxt * 10));
        } else {
          UpdateSACKBlocks(&s, Value(base + seg * 10), Value(base + seg * 10 + 10),
                           Value(base + rcvNxt * 10));
          ASSERT_GE(s.NumBlocks, 1);
          // The new segment must lie inside the first block, alone or merged with neighbours,
          // hence the inequalities instead of exact bounds.
          const Rel first = ToRel(base, s.blocks())[0];
          EXPECT_LE(first.start, static_cast<uint32_t>(seg * 10));
          EXPECT_GE(first.end, static_cast<uint32_t>(seg * 10 + 10));
        }
        const std::vector<Rel> rel = ToRel(base, s.blocks());
        for (size_t a = 0; a < rel.size(); a++) {
          // Strict because the segment at rcvNxt is still missing: a block starting there would
          // claim data that has not arrived.
          EXPECT_LT(rcvNxt * 10, rel[a].start);
          EXPECT_LT(rel[a].start, rel[a].end);
          // One probe per 10-byte segment is enough, as arrivals are whole segments.
          for (uint32_t q = rel[a].start; q < rel[a].end; q += 10) EXPECT_TRUE(got[q / 10]);
          for (size_t b = a + 1; b < rel.size(); b++) {
            // Strict in both directions, so blocks that merely touch fail too; they should have
            // been merged.
            EXPECT_TRUE(rel[a].end < rel[b].start || rel[b].end < rel[a].start) << Show(rel);
          }
        }
      }
    }
  }
}

// ---- scoreboard --------------------------------------------------------------------------

TEST(SACKScoreboardTest, InsertMergesAndCounts) {
  struct Case {
    std::string name;
    std::vector<Rel> inserts;
    std::vector<Rel> want;
    uint32_t wantSacked;
  } cases[] = {
      {"adjacent ranges merge", {{100, 200}, {200, 300}}, {{100, 300}}, 200},
      {"bridge merges three", {{100, 200}, {240, 400}, {150, 250}}, {{100, 400}}, 300},
      {"disjoint stay apart", {{300, 400}, {100, 200}}, {{100, 200}, {300, 400}}, 200},
      {"same start, longer end grows", {{100, 200}, {100, 300}}, {{100, 300}}, 200},
      {"contained range changes nothing", {{100, 400}, {200, 300}}, {{100, 400}}, 300},
      {"covering range swallows all",
       {{100, 150}, {200, 250}, {300, 350}, {50, 400}},
       {{50, 400}},
       350},
      {"range touching below merges", {{200, 300}, {100, 200}}, {{100, 300}}, 200},
      {"empty and inverted ignored", {{100, 200}, {300, 300}, {500, 400}}, {{100, 200}}, 100},
  };
  for (uint32_t base : kBases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " base=" + std::to_string(base));
      SACKScoreboard sb(1000, Value(base));
      for (const Rel& r : c.inserts) sb.Insert(At(base, r));
      EXPECT_EQ(Show(ToRel(base, sb.Copy().first)), Show(c.want));
      EXPECT_EQ(sb.Sacked(), c.wantSacked);
    }
  }
}

// Each case starts from {100,200},{300,400} on a new scoreboard, since Delete destroys what it
// passes. Deleting at 150 keeps {150,200}, so 50 + 100 = 150 bytes remain; deleting at 200, the
// exclusive end, removes the first range without leaving an empty one.
TEST(SACKScoreboardTest, DeleteTrimsBelow) {
  struct Case {
    std::string name;
    uint32_t seq;
    std::vector<Rel> want;
    uint32_t wantSacked;
  } cases[] = {
      {"inside first range", 150, {{150, 200}, {300, 400}}, 150},
      {"at a range's start", 100, {{100, 200}, {300, 400}}, 200},
      {"below everything", 50, {{100, 200}, {300, 400}}, 200},
      {"between ranges", 250, {{300, 400}}, 100},
      {"at a range's end", 200, {{300, 400}}, 100},
      {"inside second", 350, {{350, 400}}, 50},
      {"beyond all", 500, {}, 0},
  };
  for (uint32_t base : kBases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " base=" + std::to_string(base));
      SACKScoreboard sb(1000, Value(base));
      sb.Insert(At(base, {100, 200}));
      sb.Insert(At(base, {300, 400}));
      sb.Delete(Value(base + c.seq));
      EXPECT_EQ(Show(ToRel(base, sb.Copy().first)), Show(c.want));
      EXPECT_EQ(sb.Sacked(), c.wantSacked);
      EXPECT_EQ(sb.MaxSACKED(), Value(base + 399));  // deletion keeps the high mark
    }
  }
}

// With an SMSS of 100 a range is lost at three ranges above it or at 200 bytes. {200,399} holds
// 199 bytes and just misses, while {200,300},{400,500} reach 200 with only two ranges. For the
// query {150,250} the part up to 200 is SACKed already, so just the two 10-byte ranges above count
// and it is not lost.
TEST(SACKScoreboardTest, IsSACKEDAndIsRangeLost) {
  constexpr uint16_t kSMSS = 100;
  struct Case {
    std::string name;
    std::vector<Rel> ranges;
    Rel query;
    bool wantSacked, wantLost;
  } cases[] = {
      {"empty scoreboard", {}, {0, 100}, false, false},
      {"three small ranges above: lost",
       {{200, 210}, {300, 310}, {400, 410}},
       {0, 100},
       false,
       true},
      {"two small ranges above: not lost", {{200, 210}, {300, 310}}, {0, 100}, false, false},
      {"two ranges of 2 SMSS bytes: lost", {{200, 300}, {400, 500}}, {0, 100}, false, true},
      {"one range of 2 SMSS bytes: lost", {{200, 400}}, {0, 100}, false, true},
      {"one range just under 2 SMSS: not lost", {{200, 399}}, {0, 100}, false, false},
      {"query inside a range: SACKed, not lost", {{0, 1000}}, {100, 200}, true, false},
      {"query equal to a range", {{100, 200}, {300, 500}}, {100, 200}, true, false},
      {"query straddling a range's end", {{100, 200}, {300, 310}}, {150, 250}, false, false},
      {"head SACKed, counted only above",
       {{100, 200}, {300, 310}, {400, 410}},
       {150, 250},
       false,
       false},
      {"ranges below the query do not count",
       {{0, 10}, {20, 30}, {40, 50}, {600, 610}},
       {500, 600},
       false,
       false},
  };
  for (uint32_t base : kBases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " base=" + std::to_string(base));
      SACKScoreboard sb(kSMSS, Value(base));
      for (const Rel& r : c.ranges) sb.Insert(At(base, r));
      EXPECT_EQ(sb.IsSACKED(At(base, c.query)), c.wantSacked);
      EXPECT_EQ(sb.IsRangeLost(At(base, c.query)), c.wantLost);
    }
  }
}

TEST(SACKScoreboardTest, IsLostWithDupThresh) {
  // A single sequence number below 1, 2, 3 disjoint one-byte ranges.
  SACKScoreboard sb(1460, Value(0));
  EXPECT_FALSE(sb.IsLost(Value(10)));
  // Three one-byte ranges stay far below the byte threshold of 2 x 1460, so here the number of
  // ranges alone decides.
  sb.Insert({100, 101});
  EXPECT_FALSE(sb.IsLost(Value(10)));
  sb.Insert({200, 201});
  EXPECT_FALSE(sb.IsLost(Value(10)));
  sb.Insert({300, 301});
  EXPECT_TRUE(sb.IsLost(Value(10)));
  EXPECT_FALSE(sb.IsLost(Value(100)));  // SACKed itself
  EXPECT_FALSE(sb.IsLost(Value(150)));  // only two ranges above
}

TEST(SACKScoreboardTest, ZeroSMSSCountsAsOne) {
  SACKScoreboard sb(0, Value(0));
  EXPECT_EQ(sb.SMSS(), 1);
  sb.Insert({100, 101});
  EXPECT_FALSE(sb.IsLost(Value(10)));  // one byte is below 2 x 1
  // The gap at 101 keeps the ranges apart. Together they hold 2 bytes, which meets the threshold
  // of 2 x 1 although there are fewer than kDupThresh ranges.
  sb.Insert({102, 103});
  EXPECT_TRUE(sb.IsLost(Value(10)));
  sb.SetSMSS(0);
  EXPECT_EQ(sb.SMSS(), 1);
}

TEST(SACKScoreboardTest, BoundedAgainstManyRanges) {
  SACKScoreboard sb(1000, Value(0xfffff000u));
  // Ranges of 5 bytes every 10 never touch, so each one needs a slot of its own. The first 100
  // fill the scoreboard with 500 bytes, and the other 900 are refused.
  for (uint32_t i = 0; i < 1000; i++) {
    const uint32_t s = 0xfffff000u + i * 10;
    sb.Insert({s, s + 5});
  }
  EXPECT_EQ(sb.Len(), kMaxSACKRanges);
  EXPECT_EQ(sb.Sacked(), kMaxSACKRanges * 5);
  // The 101st disjoint range was not stored, nor did it move the high mark.
  EXPECT_FALSE(sb.IsSACKED({0xfffff000u + 100 * 10, 0xfffff000u + 100 * 10 + 5}));
  EXPECT_EQ(sb.MaxSACKED(), Value(0xfffff000u + 99 * 10 + 4));
  // A range merging stored ones is still taken, and lowers the count.
  sb.Insert({0xfffff000u, 0xfffff000u + 25});
  // The 25 bytes cover the ranges at offsets 0, 10 and 20, so three become one: 100 - 3 + 1 = 98.
  EXPECT_EQ(sb.Len(), kMaxSACKRanges - 2);
  EXPECT_TRUE(sb.IsSACKED({0xfffff000u, 0xfffff000u + 25}));
}

TEST(SACKScoreboardTest, ResetKeepsMaxSACKEDAndString) {
  SACKScoreboard sb(1000, Value(0));
  // Inserted in descending order so that the string shows the sorting.
  sb.Insert({300, 400});
  sb.Insert({100, 200});
  EXPECT_EQ(sb.String(), "SACKScoreboard: {{100 200},{300 400},}\n");
  sb.Reset();
  EXPECT_TRUE(sb.Empty());
  EXPECT_EQ(sb.Sacked(), 0u);
  EXPECT_EQ(sb.MaxSACKED(), Value(399));
  EXPECT_EQ(sb.String(), "SACKScoreboard: {}\n");
}

// Random inserts and deletes against a byte map, across the wrap.
TEST(SACKScoreboardTest, RandomOperationsMatchByteModel) {
  std::mt19937 rng(11);
  constexpr uint32_t kSpan = 2000;
  for (uint32_t base : kBases) {
    SCOPED_TRACE("base=" + std::to_string(base));
    for (int round = 0; round < 20; round++) {
      // One flag per byte, set by inserts and cleared by deletes, so it needs no merging logic of
      // its own to be right.
      std::vector<bool> model(kSpan, false);
      SACKScoreboard sb(50, Value(base));
      uint32_t una = 0;
      for (int op = 0; op < 200; op++) {
        if (rng() % 8 == 0) {
          // una only grows, as a cumulative ACK does, and stops at the end of the span.
          una = std::min<uint32_t>(kSpan, una + rng() % 100);
          sb.Delete(Value(base + una));
          for (uint32_t i = 0; i < una; i++) model[i] = false;
        } else {
          // Inserts start at or above una, as the scoreboard's users must ensure. The + 1 avoids a
          // modulus of zero once una reaches kSpan; s is then kSpan too, e is no larger, and the
          // operation is skipped.
          const uint32_t s = una + rng() % (kSpan - una + 1);
          const uint32_t e = std::min<uint32_t>(kSpan, s + 1 + rng() % 60);
          if (s >= e) continue;
          sb.Insert({base + s, base + e});
          for (uint32_t i = s; i < e; i++) model[i] = true;
        }
        uint32_t want = 0;
        for (bool b : model) want += b ? 1 : 0;
        ASSERT_EQ(sb.Sacked(), want);
        const auto ranges = ToRel(base, sb.Copy().first);
        for (size_t i = 0; i + 1 < ranges.size(); i++) {
          ASSERT_LT(ranges[i].end, ranges[i + 1].start) << Show(ranges);  // disjoint, apart
        }
        for (const Rel& r : ranges) {
          // Checking one direction is enough: the ranges are disjoint and their total equals the
          // model's, so if each covered byte is set in the model, no set byte can be left out.
          for (uint32_t i = r.start; i < r.end; i++) ASSERT_TRUE(model[i]);
        }
      }
    }
  }
}

TEST(SACKScoreboardTest, ReceivedBlocksOutsideTheWindowAreIgnored) {
  // Sixteen below the wrap, so SndNxt at offset 1000 is 984. Offsets in the table are added to
  // this, and 0xfffffff0 there therefore means 16 bytes below SndUna.
  constexpr uint32_t kUna = 0xfffffff0u;  // the window wraps
  const Value una(kUna), nxt(kUna + 1000), ack(kUna);
  struct Case {
    std::string name;
    Rel block;
    bool wantNew;
  } cases[] = {
      {"inside the window", {100, 200}, true},
      {"ending at SndNxt", {900, 1000}, true},
      {"ending beyond SndNxt", {900, 1001}, false},
      {"starting at SndUna (cumulatively acked)", {0, 100}, false},
      {"below SndUna (DSACK)", {0xfffffff0u, 50}, false},
      {"inverted inside", {300, 200}, false},
      {"empty", {300, 300}, false},
      {"whole sequence space", {1, 0x80000000u}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SACKScoreboard sb(100, una);
    const SACKBlock blocks[] = {At(kUna, c.block)};
    EXPECT_EQ(insertReceivedSACKBlocks(&sb, blocks, ack, una, nxt), c.wantNew);
    EXPECT_EQ(sb.Empty(), !c.wantNew);
    if (!c.wantNew) {
      // una was also given as the initial sequence number, so an unchanged value shows that the
      // rejected block did not move the high mark.
      EXPECT_EQ(sb.MaxSACKED(), una);
    }
  }
  // A block already covered brings no new information.
  SACKScoreboard sb(100, una);
  const SACKBlock b[] = {At(kUna, {100, 300})};
  EXPECT_TRUE(insertReceivedSACKBlocks(&sb, b, ack, una, nxt));
  const SACKBlock inner[] = {At(kUna, {150, 200})};
  EXPECT_FALSE(insertReceivedSACKBlocks(&sb, inner, ack, una, nxt));
}

// The cases with two blocks use an ACK of 900, below both blocks, so that only containment in the
// second block can report a duplicate. In the last case 0xfffffff0 lies 26 bytes before 10, which
// a plain integer comparison would get wrong.
TEST(SACKScoreboardTest, CheckDSACK) {
  struct Case {
    std::string name;
    std::vector<SACKBlock> blocks;
    uint32_t ack;
    bool want;
  } cases[] = {
      {"no blocks", {}, 1000, false},
      {"first block below the ACK", {{500, 600}}, 1000, true},
      {"first block above the ACK", {{1100, 1200}}, 1000, false},
      {"first inside the second", {{1100, 1200}, {1000, 1500}}, 900, true},
      {"first beside the second", {{1100, 1200}, {1300, 1500}}, 900, false},
      {"inverted first", {{600, 500}}, 1000, false},
      {"inverted second", {{1100, 1200}, {1500, 1000}}, 900, false},
      {"below the ACK across the wrap", {{0xfffffff0u, 0xfffffffau}}, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkDSACK(c.blocks, Value(c.ack)), c.want);
  }
}

}  // namespace
}  // namespace pkg::tcpip::transport::tcp
