/*
 * Checks an ordered set of disjoint half-open ranges, where a range carries an int, through its
 * own calls. One test drives random adds, lookups and removals against a std::map that holds what
 * the set should contain; the others use small fixed sets whose expected gaps, dumps and counts
 * can be worked out by hand. Misuse of the set is expected to throw internal::Failure, so
 * FailureOf turns the throw into its message and the tests compare the exact wording. Changing a
 * message in the set therefore means changing it here too.
 */
#include "pkg/state/addr_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>

namespace pkg::state {
namespace {

using Set = AddrSet<int>;

// Catches internal::Failure alone: another exception type leaves the helper and fails the test.
std::string FailureOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const internal::Failure& f) {
    return f.message;
  }
  return "";
}

// The set against a std::map oracle: random adds (many overlapping, so refused) and removes in a
// small key space, with every invariant checked after each step.
TEST(AddrSet, MatchesMapModel) {
  // Fixed seeds make a failing run repeatable. The standard fixes the output of mt19937_64, and
  // taking remainders avoids the distributions, whose results differ between libraries.
  for (uint32_t seed : {1u, 2u, 3u, 42u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    Set s;
    std::map<uint64_t, std::pair<uint64_t, int>> model;  // start -> (end, value)
    // A fresh number for each attempted add keeps touching ranges from carrying equal values,
    // which the set reports as a failure (see NeighboursAreNeverJoined).
    int next_value = 1;
    // The model's ranges are disjoint, so two candidates settle it: the first one starting at or
    // after a, and the one before that. With [10, 20) stored, [15, 18) overlaps because 20 > 15,
    // while [20, 22) merely touches because 20 > 20 is false.
    auto overlaps = [&](uint64_t a, uint64_t b) {
      auto it = model.lower_bound(a);
      if (it != model.end() && it->first < b) return true;
      return it != model.begin() && std::prev(it)->second.first > a;
    };
    for (int step = 0; step < 6000; step++) {
      uint64_t a = rng() % 3000;
      if (rng() % 3 != 0) {
        // Lengths run from 1 to 12, so an add is not empty.
        uint64_t b = a + 1 + rng() % 12;
        bool want = !overlaps(a, b);
        int v = next_value++;
        ASSERT_EQ(s.Add(AddrRange{a, b}, v), want) << "add [" << a << ", " << b << ")";
        if (want) model[a] = {b, v};
      } else {
        auto seg = s.FindSegment(a);
        // The range before the upper bound is the last one starting at or before a; it contains a
        // exactly when its end lies beyond a.
        auto it = model.upper_bound(a);
        bool in = it != model.begin() && std::prev(it)->second.first > a;
        ASSERT_EQ(seg.Ok(), in) << "find " << a;
        if (in) {
          --it;
          ASSERT_EQ(seg.Start(), it->first);
          ASSERT_EQ(seg.Value(), it->second.second);
          // The gap left behind must reach from the predecessor's end to the successor's start,
          // with 0 and UINT64_MAX standing in at the edges. Taking [10, 20) out from between [0,
          // 5) and [30, 40) gives [5, 30). Both bounds are read before the erase, which
          // invalidates the iterator.
          uint64_t gap_start = it == model.begin() ? 0 : std::prev(it)->second.first;
          auto nx = std::next(it);
          uint64_t gap_end = nx == model.end() ? UINT64_MAX : nx->first;
          model.erase(it);
          auto gap = s.Remove(seg);
          ASSERT_EQ(gap.Range(), (AddrRange{gap_start, gap_end}));
        }
      }
      ASSERT_EQ(FailureOf([&] { s.CheckInvariantsForTesting(); }), "") << "step " << step;
      if (step % 200 == 0) {
        auto ex = s.ExportSortedSlices();
        ASSERT_EQ(ex.start.size(), model.size());
        size_t i = 0;
        uint64_t span = 0;
        for (const auto& [start, ev] : model) {
          ASSERT_EQ(ex.start[i], start);
          ASSERT_EQ(ex.end[i], ev.first);
          ASSERT_EQ(ex.values[i], ev.second);
          span += ev.first - start;
          i++;
        }
        ASSERT_EQ(s.Span(), span);
      }
    }
    // Empty it again in random order.
    while (!model.empty()) {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      s.Remove(s.FindSegment(it->first));
      model.erase(it);
      ASSERT_EQ(FailureOf([&] { s.CheckInvariantsForTesting(); }), "");
    }
    EXPECT_TRUE(s.IsEmpty());
  }
}

TEST(AddrSet, DeepTreeInOrderAndReverse) {
  Set s;
  for (int i = 0; i < 5000; i++)
    ASSERT_TRUE(s.Add(AddrRange{uint64_t(i) * 4, uint64_t(i) * 4 + 4}, i));
  ASSERT_EQ(FailureOf([&] { s.CheckInvariantsForTesting(); }), "");
  int n = 0;
  for (auto seg = s.FirstSegment(); seg.Ok(); seg = seg.NextSegment()) ASSERT_EQ(seg.Value(), n++);
  EXPECT_EQ(n, 5000);
  // n is 5000 here, so the decrement before the comparison expects 4999 first.
  for (auto seg = s.LastSegment(); seg.Ok(); seg = seg.PrevSegment()) ASSERT_EQ(seg.Value(), --n);
  for (int i = 4999; i >= 0; i -= 2) s.Remove(s.FindSegment(uint64_t(i) * 4));
  ASSERT_EQ(FailureOf([&] { s.CheckInvariantsForTesting(); }), "");
  // The loop took out the odd indices from 4999 down to 1, which leaves 2500 ranges of length 4.
  EXPECT_EQ(s.Span(), 2500u * 4);
  EXPECT_EQ(s.SpanRange(AddrRange{2, 10}), 4u);  // [2,4) and [8,10); [4,8) was removed
}

TEST(AddrSet, EmptySet) {
  Set s;
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_FALSE(s.FirstSegment().Ok());
  EXPECT_FALSE(s.LastSegment().Ok());
  // With no ranges there is one gap over the whole key space, so it is the first, the last and the
  // one found for a key.
  EXPECT_TRUE(s.FirstGap() == s.LastGap());
  EXPECT_EQ(s.FirstGap().Range(), (AddrRange{0, UINT64_MAX}));
  EXPECT_EQ(s.Span(), 0u);
  EXPECT_TRUE(s.FindGap(12345) == s.FirstGap());
}

TEST(AddrSet, TwentiethInsertSplitsTheRoot) {
  Set s;
  // The ranges end five short of the next start, so none touch: [0, 5), [10, 15) and so on to
  // [180, 185).
  for (int i = 0; i < 19; i++) s.Add(AddrRange{uint64_t(i) * 10, uint64_t(i) * 10 + 5}, i);
  std::string one = s.String();
  EXPECT_EQ(one.find("- "), 0u);
  EXPECT_EQ(one.find("-   1 "), std::string::npos) << "one node, no children:\n" << one;
  s.Add(AddrRange{195, 199}, 19);
  std::string dump = s.String();
  // The root keeps the tenth range; the new one lands in the right leaf, which holds ten.
  EXPECT_NE(dump.find("\n-   0: {90 95} => 9\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("-   1 -   9: {195 199} => 19\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("-   0 -   8: {80 85} => 8\n"), std::string::npos) << dump;
  // One line per range: nine in the left leaf, one in the root, ten in the right leaf.
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 20);
}

TEST(AddrSet, NeighboursAreNeverJoined) {
  Set s;
  ASSERT_TRUE(s.Add(AddrRange{10, 20}, 1));
  ASSERT_TRUE(s.Add(AddrRange{30, 40}, 2));
  ASSERT_TRUE(s.Add(AddrRange{20, 30}, 3));  // touches both
  EXPECT_EQ(s.ExportSortedSlices().start.size(), 3u);
  // A single shared key is enough to refuse an add: 39 lies in [30, 40), and below, 10 lies in
  // [10, 20).
  EXPECT_FALSE(s.Add(AddrRange{39, 45}, 4));
  EXPECT_FALSE(s.Add(AddrRange{5, 11}, 4));
  // The same value on both sides of a touch is a broken invariant.
  EXPECT_EQ(FailureOf([&] {
              s.Add(AddrRange{40, 50}, 2);
            }),
            "unexpected merge in addrSet @ {30 40} and {40 50}: 2 and 2");
  EXPECT_EQ(FailureOf([&] {
              // Insert works on the gap it is handed. The gap at 45 begins at 40, so a start of 35
              // reaches back into the predecessor, and that is a failure where Add would return
              // false.
              s.Insert(s.FindGap(45), AddrRange{35, 50}, 9);
            }),
            "new segment {35 50} overlaps predecessor {30 40}");
  EXPECT_EQ(FailureOf([&] { s.Add(AddrRange{50, 50}, 9); }), "invalid segment range {50 50}");
}

TEST(AddrSet, RangeQueriesAndSplits) {
  Set s;
  s.Add(AddrRange{10, 20}, 1);
  s.Add(AddrRange{30, 40}, 2);
  EXPECT_FALSE(s.IsEmptyRange(AddrRange{15, 16}));
  EXPECT_TRUE(s.IsEmptyRange(AddrRange{20, 30}));
  EXPECT_FALSE(s.IsEmptyRange(AddrRange{20, 31}));
  // The later start is 30 and the earlier end is 20, so nothing is shared and the result is empty
  // at 30.
  EXPECT_EQ((AddrRange{10, 20}).Intersect(AddrRange{30, 40}), (AddrRange{30, 30}));
  AddrRange r{10, 20};
  // A split must leave something on both sides, which rules out the two bounds and allows 11 to
  // 19.
  EXPECT_FALSE(r.CanSplitAt(10));
  EXPECT_FALSE(r.CanSplitAt(20));
  EXPECT_TRUE(r.CanSplitAt(11));
  EXPECT_TRUE(r.CanSplitAt(19));
  EXPECT_FALSE(s.SplitAt(10));
  EXPECT_FALSE(s.SplitAt(25));
  // Keys 10 and 25 above need no cut, being a start and a point in a gap. Key 15 would cut [10,
  // 20), which this set refuses.
  EXPECT_EQ(FailureOf([&] { s.SplitAt(15); }), "unexpected split in addrSet @ {10 20}: 1");
  EXPECT_EQ(FailureOf([&] { s.FirstGap().NextLargeEnoughGap(1); }), "set is not tracking gaps");
  // From inside the gap [20, 30), the lower bound looks forward and the upper bound looks back.
  EXPECT_EQ(s.LowerBoundSegment(25).Value(), 2);
  EXPECT_EQ(s.UpperBoundSegment(25).Value(), 1);
  EXPECT_EQ(s.LowerBoundGap(15).Range(), (AddrRange{20, 30}));
}

TEST(AddrSet, ImportSortedSlices) {
  Set s;
  Set::SortedSlices bad;
  bad.start = {10, 15};
  bad.end = {20, 30};
  bad.values = {1, 2};
  auto st = s.ImportSortedSlices(bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "segment overlaps a preceding segment or is incorrectly sorted: [15, 30) => 2");
  // A failed import keeps what it added before the bad entry, so the retry below meets a non-empty
  // set.
  EXPECT_EQ(s.ExportSortedSlices().start, (std::vector<uint64_t>{10}));
  st = s.ImportSortedSlices(bad);
  ASSERT_FALSE(st.has_value());
  // Finding the text at position 0 makes this a prefix test; the rest of the message is left open.
  EXPECT_EQ(st.error().message().rfind("cannot import into non-empty set", 0), 0u);
  Set t;
  Set::SortedSlices many;
  for (int i = 0; i < 1000; i++) {
    many.start.push_back(i * 2);
    many.end.push_back(i * 2 + 1);
    many.values.push_back(i);
  }
  ASSERT_TRUE(t.ImportSortedSlices(many).has_value());
  ASSERT_EQ(FailureOf([&] { t.CheckInvariantsForTesting(); }), "");
  EXPECT_EQ(t.ExportSortedSlices().values, many.values);
}

TEST(AddrSet, RangeChangesWithoutCutting) {
  Set s;
  for (uint64_t i = 0; i < 40; i++) s.Add(AddrRange{i * 10, i * 10 + 10}, int(i) + 1);
  // A contiguous run from 100 up to 150: five ranges, then the set goes on.
  std::vector<int> seen;
  auto g =
      s.ApplyContiguous(AddrRange{100, 150}, [&](Set::Seg seg) { seen.push_back(seg.Value()); });
  EXPECT_EQ(seen, (std::vector<int>{11, 12, 13, 14, 15}));
  // The run fills [100, 150) without a hole, so there is no gap to return.
  EXPECT_FALSE(g.Ok());
  // Removing whole ranges works; anything that would cut one fails with the split message.
  auto gap = s.RemoveRange(AddrRange{100, 200});
  EXPECT_EQ(gap.Range(), (AddrRange{100, 200}));
  ASSERT_EQ(FailureOf([&] { s.CheckInvariantsForTesting(); }), "");
  EXPECT_EQ(FailureOf([&] {
              s.RemoveRange(AddrRange{205, 215});
            }),
            "unexpected split in addrSet @ {200 210}: 21");
  // Adjacent ranges with different values are never joined; a non-neighbour merge fails.
  s.MergeAll();
  // Forty ranges less the ten removed; the refused RemoveRange took nothing away.
  EXPECT_EQ(s.ExportSortedSlices().start.size(), 30u);
  EXPECT_EQ(FailureOf([&] { s.Merge(s.FindSegment(0), s.FindSegment(25)); }),
            "attempt to merge non-neighboring segments {0 10}, {20 30}");
  // Neighbours with different values are a legal request that yields no segment, unlike the
  // non-neighbours above, which fail.
  EXPECT_FALSE(s.Merge(s.FindSegment(0), s.FindSegment(15)).Ok());
  // Bounds move only where they keep the order.
  auto seg = s.FindSegment(15);
  EXPECT_EQ(FailureOf([&] { seg.SetStart(5); }),
            "new start 5 would cause segment range {10 20} to overlap segment range {0 10}");
  EXPECT_EQ(FailureOf([&] { seg.SetEnd(10); }),
            "new end 10 would invalidate segment range {10 20}");
  auto last_before_gap = s.FindSegment(95);
  // The removal emptied [100, 200), so this end may grow up to 200.
  last_before_gap.SetEnd(150);
  EXPECT_EQ(s.FindSegment(120).Value(), 10);
  auto [next_seg, next_gap] = last_before_gap.NextNonEmpty();
  EXPECT_FALSE(next_seg.Ok());
  EXPECT_EQ(next_gap.Range(), (AddrRange{150, 200}));
  EXPECT_EQ(FailureOf([&] {
              last_before_gap.SetRange(AddrRange{90, 201});
            }),
            "new segment range {90 201} overlaps segment range {200 210}");
}

}  // namespace
}  // namespace pkg::state
