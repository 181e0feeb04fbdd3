// File: pkg/state/addr_set.h
//
// `AddrSet<V>`: an ordered set of non-overlapping half-open address ranges [start, end), each
// mapped to a value, kept in a B-tree of up to 19 ranges per node (minimum degree 10). The
// encoder uses it to answer "which recorded object occupies this address?".
//
//   AddrSet<Obj*> s;
//   s.Add({0x1000, 0x1010}, a);                // true
//   s.Add({0x1008, 0x1020}, b);                // false: overlaps a
//   auto seg = s.FindSegment(0x1004);          // seg.Value() == a
//   AddrGap gap = s.Remove(seg);               // gap.Range() covers what a covered
//
// Specialisation for the encoder: adjacent ranges are never joined (joining two different
// values is refused; being asked to join a value with itself is an internal error), and no
// range is ever split (every split is an internal error). Internal errors are programming
// errors: they throw internal::Failure, which the encoder's entry point turns into its error
// result. Each check runs before the change it guards.
//
// Invariants between operations: ranges are non-empty and ascending in an in-order walk; every
// child's parent link and index are right; all leaves are at one depth; every node but the root
// holds 9 to 19 ranges.
//
// Thread safety: none; one set belongs to one save. The set owns its nodes and is neither copied
// nor moved (the root's children point back at the root inside it).
#ifndef TAMS_PKG_STATE_ADDR_SET_H_
#define TAMS_PKG_STATE_ADDR_SET_H_

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "pkg/state/internal.h"

namespace pkg::state {

// Half-open: end is the first address past the range. Two ranges that touch, such as [1, 5) and
// [5, 9), therefore do not overlap, and 5 belongs only to the second.
struct AddrRange {
  uint64_t start = 0;
  uint64_t end = 0;
  bool WellFormed() const { return end >= start; }
  uint64_t Length() const { return end - start; }
  bool Contains(uint64_t x) const { return start <= x && x < end; }
  bool Overlaps(AddrRange b) const { return start < b.end && b.start < end; }
  bool IsSupersetOf(AddrRange b) const { return start <= b.start && b.end <= end; }
  AddrRange Intersect(AddrRange b) const {
    // Disjoint ranges would give an end below the start, and Length() would then wrap to a huge
    // number. The next step makes such a result empty instead: [1, 3) with [5, 9) gives [5, 5),
    // length 0, so SpanRange can add lengths without a special case.
    AddrRange r{start > b.start ? start : b.start, end < b.end ? end : b.end};
    if (r.end < r.start) r.end = r.start;
    return r;
  }
  // True only strictly inside: [10, 20) can be cut at 11 to 19, but at 10 or 20 one half would be
  // empty.
  bool CanSplitAt(uint64_t x) const { return start < x && x < end; }
  bool operator==(const AddrRange&) const = default;
  std::string String() const { return fmt::format("{{{} {}}}", start, end); }
};

template <typename V>
class AddrSet {
  // 19 is 9 + 1 + 9, so a full node splits into two nodes of kMin ranges with the median moving up
  // to the parent. In the other direction, a node short by one, a separator and a minimal sibling
  // make 8 + 1 + 9 = 18, which fits in one node.
  static constexpr int64_t kMax = 19;  // ranges per node
  static constexpr int64_t kMin = 9;   // ranges per non-root node
  // With children, children[i] holds the ranges before keys[i] and children[nr] those after the
  // last key. Child slots past the live ones must be null, because Free and RemoveAll walk all
  // kMax + 1 slots and not just nr + 1. Keys past nr may be stale; nr is what bounds every read of
  // them.
  struct Node {
    int64_t nr = 0;
    Node* parent = nullptr;
    int64_t parent_index = 0;
    bool has_children = false;
    AddrRange keys[kMax];
    V values[kMax]{};
    Node* children[kMax + 1]{};
  };

 public:
  class Gap;
  // A position of one range, or the terminal position (!Ok()).
  class Seg {
   public:
    Seg() = default;
    bool Ok() const { return n_ != nullptr; }
    AddrRange Range() const { return n_->keys[i_]; }
    uint64_t Start() const { return n_->keys[i_].start; }
    uint64_t End() const { return n_->keys[i_].end; }
    const V& Value() const { return n_->values[i_]; }
    V* ValuePtr() const { return &n_->values[i_]; }
    void SetValue(V v) const { n_->values[i_] = v; }
    // The unchecked setters write in place and move nothing in the tree, so the caller must keep
    // the range non-empty and clear of both neighbours, or later searches go wrong.
    void SetRangeUnchecked(AddrRange r) const { n_->keys[i_] = r; }
    void SetStartUnchecked(uint64_t x) const { n_->keys[i_].start = x; }
    void SetEndUnchecked(uint64_t x) const { n_->keys[i_].end = x; }
    // Both neighbours are checked before the write, so a failure leaves the range as it was. The
    // comparisons are strict, so touching is allowed: with a predecessor ending at 0x10, a new
    // start of 0x10 passes and 0xf fails.
    void SetRange(AddrRange r) const {
      if (r.Length() == 0) internal::Fail(fmt::format("invalid segment range {}", r.String()));
      if (Seg p = PrevSegment(); p.Ok() && r.start < p.End()) {
        internal::Fail(fmt::format("new segment range {} overlaps segment range {}", r.String(),
                                   p.Range().String()));
      }
      if (Seg n = NextSegment(); n.Ok() && n.Start() < r.end) {
        internal::Fail(fmt::format("new segment range {} overlaps segment range {}", r.String(),
                                   n.Range().String()));
      }
      SetRangeUnchecked(r);
    }
    void SetStart(uint64_t x) const {
      if (x >= End()) {
        internal::Fail(
            fmt::format("new start {} would invalidate segment range {}", x, Range().String()));
      }
      if (Seg p = PrevSegment(); p.Ok() && x < p.End()) {
        internal::Fail(
            fmt::format("new start {} would cause segment range {} to overlap segment "
                        "range {}",
                        x, Range().String(), p.Range().String()));
      }
      SetStartUnchecked(x);
    }
    void SetEnd(uint64_t x) const {
      if (x <= Start()) {
        internal::Fail(
            fmt::format("new end {} would invalidate segment range {}", x, Range().String()));
      }
      if (Seg n = NextSegment(); n.Ok() && x > n.Start()) {
        internal::Fail(
            fmt::format("new end {} would cause segment range {} to overlap segment "
                        "range {}",
                        x, Range().String(), n.Range().String()));
      }
      SetEndUnchecked(x);
    }
    // In-order successor. Below a range in an inner node it is the first range of the leftmost
    // leaf in the child to its right; in a leaf it is the next slot.
    Seg NextSegment() const {
      Node* n = n_;
      if (n->has_children) {
        n = n->children[i_ + 1];
        while (n->has_children) n = n->children[0];
        return {n, 0};
      }
      if (i_ < n->nr - 1) return {n, i_ + 1};
      // Past the last slot, climb until arriving from a child that has a separator to its right;
      // child pi is followed by keys[pi]. In a root of two ranges, leaving child 1 gives keys[1],
      // while leaving child 2 finds no separator and ends the walk.
      while (n->parent) {
        int64_t pi = n->parent_index;
        n = n->parent;
        if (pi < n->nr) return {n, pi};
      }
      return {};
    }
    // Mirror of NextSegment: the last range of the rightmost leaf in the left child, then the slot
    // before, then a climb. Child pi is preceded by keys[pi - 1], so child 0 has to climb further.
    Seg PrevSegment() const {
      Node* n = n_;
      if (n->has_children) {
        n = n->children[i_];
        while (n->has_children) n = n->children[n->nr];
        return {n, n->nr - 1};
      }
      if (i_ > 0) return {n, i_ - 1};
      while (n->parent) {
        int64_t pi = n->parent_index;
        n = n->parent;
        if (pi > 0) return {n, pi - 1};
      }
      return {};
    }
    // Defined after the class, because Gap is still incomplete here and is returned by value.
    Gap PrevGap() const;
    Gap NextGap() const;
    // The gap before / after when it is not empty, else the segment on its far side.
    std::pair<Seg, Gap> PrevNonEmpty() const;
    std::pair<Seg, Gap> NextNonEmpty() const;
    bool operator==(const Seg&) const = default;

   private:
    friend class AddrSet;
    friend class Gap;
    Seg(Node* n, int64_t i) : n_(n), i_(i) {}
    // A position is a node and a slot, not a lasting handle. Inserting or removing shifts slots
    // and can split or delete nodes, so go on with the position the changing call returns and drop
    // the ones taken before it.
    Node* n_ = nullptr;
    int64_t i_ = 0;
  };

  // A position of one gap (always in a leaf), or the terminal position.
  class Gap {
   public:
    Gap() = default;
    bool Ok() const { return n_ != nullptr; }
    // A gap at slot nr has no range to its right in this leaf, so climb; the child's index in its
    // parent is also the slot of the separator that follows it.
    Seg NextSegment() const {
      Node* n = n_;
      int64_t i = i_;
      while (i == n->nr) {
        if (!n->parent) return {};
        i = n->parent_index;
        n = n->parent;
      }
      return {n, i};
    }
    Seg PrevSegment() const {
      Node* n = n_;
      int64_t i = i_;
      while (i == 0) {
        if (!n->parent) return {};
        i = n->parent_index;
        n = n->parent;
      }
      return {n, i - 1};
    }
    // A gap stores no bounds; they come from the neighbouring ranges, with 0 and UINT64_MAX at the
    // outer ends. A set holding only [0x1000, 0x1010) has the gaps [0, 0x1000) and [0x1010,
    // UINT64_MAX). Between two touching ranges the gap still exists, with length 0.
    AddrRange Range() const {
      Seg p = PrevSegment(), nx = NextSegment();
      return {p.Ok() ? p.End() : 0, nx.Ok() ? nx.Start() : UINT64_MAX};
    }
    uint64_t Start() const { return Range().start; }
    uint64_t End() const { return Range().end; }
    bool IsEmpty() const { return Range().Length() == 0; }
    Gap NextGap() const {
      Seg s = NextSegment();
      return s.Ok() ? s.NextGap() : Gap{};
    }
    Gap PrevGap() const {
      Seg s = PrevSegment();
      return s.Ok() ? s.PrevGap() : Gap{};
    }
    // Nodes keep no record of gap sizes below them, so there is nothing to search by and both
    // calls fail for any argument.
    Gap NextLargeEnoughGap(uint64_t) const { internal::Fail("set is not tracking gaps"); }
    Gap PrevLargeEnoughGap(uint64_t) const { internal::Fail("set is not tracking gaps"); }
    bool operator==(const Gap&) const = default;

   private:
    friend class AddrSet;
    friend class Seg;
    Gap(Node* n, int64_t i) : n_(n), i_(i) {}
    // The gap lies just before keys[i_] of the leaf, or after its last range when i_ equals nr, so
    // a leaf of nr ranges has nr + 1 gap slots.
    Node* n_ = nullptr;
    int64_t i_ = 0;
  };

  AddrSet() = default;
  AddrSet(const AddrSet&) = delete;
  AddrSet& operator=(const AddrSet&) = delete;
  ~AddrSet() { RemoveAll(); }

  // ---- queries ----

  bool IsEmpty() const { return root_.nr == 0; }
  Seg FirstSegment() const {
    if (root_.nr == 0) return {};
    Node* n = Root();
    while (n->has_children) n = n->children[0];
    return {n, 0};
  }
  Seg LastSegment() const {
    if (root_.nr == 0) return {};
    Node* n = Root();
    while (n->has_children) n = n->children[n->nr];
    return {n, n->nr - 1};
  }
  // Works on an empty set too: the root is then a leaf with nr 0, and its slot 0 is one gap over
  // the whole address space. ImportSortedSlices starts from it.
  Gap FirstGap() const {
    Node* n = Root();
    while (n->has_children) n = n->children[0];
    return {n, 0};
  }
  Gap LastGap() const {
    Node* n = Root();
    while (n->has_children) n = n->children[n->nr];
    return {n, n->nr};
  }
  // Exactly one of the two is Ok: the range holding k, or the gap holding k.
  std::pair<Seg, Gap> Find(uint64_t k) const {
    Node* n = Root();
    for (;;) {
      // Binary search for the first range whose end is above k. With [0x1000, 0x1010) and [0x1020,
      // 0x1030) in a leaf and k = 0x1010, mid 1 ends above k but starts past it, so hi = 1; mid 0
      // ends at k, so lo = 1. The answer is the gap at slot 1.
      int64_t lo = 0, hi = n->nr;
      while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (k < n->keys[mid].end) {
          if (k >= n->keys[mid].start) return {Seg{n, mid}, Gap{}};
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
      if (!n->has_children) return {Seg{}, Gap{n, lo}};
      // The ranges between keys[lo - 1] and keys[lo] are under child lo, so k can only be there.
      // Gaps are reported only from leaves, which is where inserting has to happen.
      n = n->children[lo];
    }
  }
  Seg FindSegment(uint64_t k) const { return Find(k).first; }
  Gap FindGap(uint64_t k) const { return Find(k).second; }
  // The range holding k, else the first one after it; terminal when neither exists.
  Seg LowerBoundSegment(uint64_t k) const {
    auto [s, g] = Find(k);
    return s.Ok() ? s : g.NextSegment();
  }
  // The range holding k, else the last one before it; terminal when neither exists.
  Seg UpperBoundSegment(uint64_t k) const {
    auto [s, g] = Find(k);
    return s.Ok() ? s : g.PrevSegment();
  }
  // When k is inside a range this is the gap after that range, which has length 0 if the next
  // range touches it.
  Gap LowerBoundGap(uint64_t k) const {
    auto [s, g] = Find(k);
    return s.Ok() ? s.NextGap() : g;
  }
  Gap UpperBoundGap(uint64_t k) const {
    auto [s, g] = Find(k);
    return s.Ok() ? s.PrevGap() : g;
  }
  bool IsEmptyRange(AddrRange r) const {
    if (r.Length() == 0) return true;
    auto [s, g] = Find(r.start);
    if (s.Ok()) return false;
    // r.start is in a gap here, so the only range that could reach into r first is the one ending
    // that gap.
    Seg next = g.NextSegment();
    return !next.Ok() || next.Start() >= r.end;
  }
  uint64_t Span() const {
    uint64_t sz = 0;
    for (Seg s = FirstSegment(); s.Ok(); s = s.NextSegment()) sz += s.Range().Length();
    return sz;
  }
  // Ranges crossing an edge of r count only for the part inside it: [10, 20) and [30, 40) against
  // [15, 35) give 5 + 5 = 10.
  uint64_t SpanRange(AddrRange r) const {
    if (r.Length() == 0) return 0;
    uint64_t sz = 0;
    for (Seg s = LowerBoundSegment(r.start); s.Ok() && s.Start() < r.end; s = s.NextSegment()) {
      sz += s.Range().Intersect(r).Length();
    }
    return sz;
  }

  // ---- the encoder's shorthand ----

  // Records [start, end) => v; an overlap is an internal error.
  void Add(uint64_t start, uint64_t end, V v) {
    // An empty range fails inside the call and an overlap comes back as false. Touching a recorded
    // range is accepted unless that range has the same value, which Insert treats as a broken
    // invariant.
    if (!Add(AddrRange{start, end}, v)) {
      internal::Fail(fmt::format("range {{{} {}}} overlaps a recorded one", start, end));
    }
  }
  // The value of the first range that ends after addr, or V{} if none.
  V FirstEndingAfter(uint64_t addr) const {
    // Ends are exclusive: with [0x1000, 0x1010) => a recorded, 0x100f gives a and 0x1010 gives the
    // next range's value. A caller cannot tell a stored V{} from "none".
    Seg s = LowerBoundSegment(addr);
    if (s.Ok() && s.End() <= addr) s = s.NextSegment();
    return s.Ok() ? s.Value() : V{};
  }
  // Removes the range that starts at start, if any.
  void Remove(uint64_t start) {
    Seg s = FindSegment(start);
    // FindSegment also matches addresses in the middle of a range, so the start is compared:
    // Remove(0x1008) leaves [0x1000, 0x1010) alone.
    if (s.Ok() && s.Start() == start) Remove(s);
  }

  // ---- changes ----

  // Inserts r => v unless r overlaps a range or does not fit the gap at r.start; never joins.
  bool Add(AddrRange r, V v) {
    if (r.Length() == 0) internal::Fail(fmt::format("invalid segment range {}", r.String()));
    Gap g = FindGap(r.start);
    // The gap is terminal when r.start is inside a range. Otherwise r may still run into the next
    // range: with [0x1000, 0x1010) present, [0xff0, 0x1008) starts in a gap ending at 0x1000,
    // below 0x1008, and is refused.
    if (!g.Ok() || g.End() < r.end) return false;
    Insert(g, r, v);
    return true;
  }
  // Unlike Add, this skips Insert's check on touching neighbours, so two touching ranges with the
  // same value can both be stored.
  bool AddWithoutMerging(AddrRange r, V v) {
    if (r.Length() == 0) internal::Fail(fmt::format("invalid segment range {}", r.String()));
    Gap g = FindGap(r.start);
    if (!g.Ok() || g.End() < r.end) return false;
    InsertWithoutMergingUnchecked(g, r, v);
    return true;
  }
  Seg Insert(Gap gap, AddrRange r, V v) {
    if (r.Length() == 0) internal::Fail(fmt::format("invalid segment range {}", r.String()));
    Seg prev = gap.PrevSegment(), next = gap.NextSegment();
    if (prev.Ok() && r.start < prev.End()) {
      internal::Fail(
          fmt::format("new segment {} overlaps predecessor {}", r.String(), prev.Range().String()));
    }
    if (next.Ok() && next.Start() < r.end) {
      internal::Fail(
          fmt::format("new segment {} overlaps successor {}", r.String(), next.Range().String()));
    }
    // Joining is always refused; asked to join a value with itself is a broken invariant.
    if (prev.Ok() && prev.End() == r.start) MergeRefused(prev.Range(), prev.Value(), r, v);
    if (next.Ok() && next.Start() == r.end) MergeRefused(r, v, next.Range(), next.Value());
    // Any neighbour that touches r has a different value by now, so the ranges are kept side by
    // side.
    return InsertWithoutMergingUnchecked(gap, r, v);
  }
  Seg InsertWithoutMerging(Gap gap, AddrRange r, V v) {
    if (r.Length() == 0) internal::Fail(fmt::format("invalid segment range {}", r.String()));
    if (!gap.Range().IsSupersetOf(r)) {
      internal::Fail(fmt::format("cannot insert segment range {} into gap range {}", r.String(),
                                 gap.Range().String()));
    }
    return InsertWithoutMergingUnchecked(gap, r, v);
  }
  Seg InsertWithoutMergingUnchecked(Gap gap, AddrRange r, V v) {
    // A full leaf is split first, and the split can move the gap to a new node. Node and slot must
    // therefore be read from the returned gap, not the one passed in.
    gap = RebalanceBeforeInsert(gap.n_, gap);
    Node* n = gap.n_;
    // Shift from the end so that no range is overwritten before it is copied. A gap is in a leaf,
    // so there are no child links to shift along.
    for (int64_t j = n->nr; j > gap.i_; j--) {
      n->keys[j] = n->keys[j - 1];
      n->values[j] = n->values[j - 1];
    }
    n->keys[gap.i_] = r;
    n->values[gap.i_] = v;
    n->nr++;
    return {n, gap.i_};
  }
  // Removes one range; returns the gap that now covers its keys.
  Gap Remove(Seg seg) {
    if (seg.n_->has_children) {
      // A range in an inner node separates two children and cannot just be dropped. Its
      // predecessor, which is in a leaf, is copied over it and then removed from the leaf.
      Seg victim = seg.PrevSegment();
      seg.n_->keys[seg.i_] = victim.Range();
      seg.n_->values[seg.i_] = victim.Value();
      // RemoveLeaf returns the gap where the predecessor was, which now lies before its moved
      // copy. The removed range's keys are in the gap after that copy, hence NextGap: removing 20
      // from 10, 20, 30 yields first the gap before 10, then the one between 10 and 30.
      return RemoveLeaf(victim).NextGap();
    }
    return RemoveLeaf(seg);
  }
  // The root is embedded, so only the nodes below it are freed, and resetting it leaves an empty
  // set that can be used again. Values are dropped, not deleted: with a pointer V the objects
  // pointed at are untouched.
  void RemoveAll() {
    for (int64_t i = 0; i <= kMax; i++) {
      if (root_.children[i]) Free(root_.children[i]);
    }
    root_ = Node{};
  }
  // Removes every range that intersects r (each must lie inside r: cutting is not allowed);
  // returns the gap left at the end.
  Gap RemoveRange(AddrRange r) {
    auto [seg, gap] = Find(r.start);
    if (seg.Ok()) gap = Remove(Isolate(seg, r));
    // The next range is looked up from the gap just returned, because the removal may have moved
    // ranges between nodes.
    for (seg = gap.NextSegment(); seg.Ok() && seg.Start() < r.end; seg = gap.NextSegment()) {
      gap = Remove(Isolate(seg, r));
    }
    return gap;
  }
  // Returns the part of seg inside r; any cut fails in this set, so seg must lie inside r.
  Seg Isolate(Seg seg, AddrRange r) {
    if (seg.Range().CanSplitAt(r.start)) Split(seg, r.start);
    if (seg.Range().CanSplitAt(r.end)) Split(seg, r.end);
    return seg;
  }
  // Calls fn on each range of the contiguous run from r.start; returns the first gap inside r
  // that interrupts it (terminal when the run reaches r.end or the set's end).
  template <typename Fn>
  Gap ApplyContiguous(AddrRange r, Fn fn) {
    // With [0, 10), [10, 20) and [30, 40) recorded and r = [0, 40), fn sees the first two ranges
    // and the gap [20, 30) is returned. If r.start is itself in a gap, that gap is returned and fn
    // is never called.
    auto [seg, gap] = Find(r.start);
    if (!seg.Ok()) return gap;
    for (;;) {
      seg = Isolate(seg, r);
      fn(seg);
      // Tested before looking at the gap, so a gap that starts at or beyond r.end is not reported.
      if (seg.End() >= r.end) return Gap{};
      gap = seg.NextGap();
      if (!gap.IsEmpty()) return gap;
      seg = gap.NextSegment();
      // An empty gap with no range after it means the last range ends at UINT64_MAX.
      if (!seg.Ok()) return Gap{};
    }
  }
  // Joining is refused in this set: these return the terminal position (or fail when asked to
  // join a value with itself).
  Seg Merge(Seg first, Seg second) {
    if (!(first.NextSegment() == second)) {
      internal::Fail(fmt::format("attempt to merge non-neighboring segments {}, {}",
                                 first.Range().String(), second.Range().String()));
    }
    return MergeUnchecked(first, second);
  }
  // Returns normally only when the ranges do not touch or their values differ, and then changes
  // nothing, so a terminal result means both ranges are still there.
  Seg MergeUnchecked(Seg first, Seg second) {
    if (first.End() == second.Start()) {
      MergeRefused(first.Range(), first.Value(), second.Range(), second.Value());
    }
    return Seg{};
  }
  // As nothing is ever joined, this amounts to a check that no two touching ranges share a value.
  void MergeAll() { MergeFrom(FirstSegment(), UINT64_MAX, true); }
  void MergeRange(AddrRange r) { MergeFrom(LowerBoundSegment(r.start), r.end, false); }
  void MergeAdjacent(AddrRange r) {
    if (Seg first = FindSegment(r.start); first.Ok()) {
      if (Seg prev = first.PrevSegment(); prev.Ok()) Merge(prev, first);
    }
    // r.end is exclusive, so r.end - 1 is the last address of r; looking up r.end could find the
    // following range instead.
    if (Seg last = FindSegment(r.end - 1); last.Ok()) {
      if (Seg next = last.NextSegment(); next.Ok()) Merge(last, next);
    }
  }

  // Splitting a range is never allowed in this set.
  bool SplitAt(uint64_t x) {
    Seg s = FindSegment(x);
    // In a gap or at the start of a range no cut is needed, so the answer is false; any other x
    // fails, so true is never returned.
    if (!s.Ok() || s.Start() == x) return false;
    internal::Fail(fmt::format("unexpected split in addrSet @ {}: {}", s.Range().String(),
                               ValueText(s.Value())));
  }
  void Split(Seg s, uint64_t x) {
    if (!s.Range().CanSplitAt(x)) {
      internal::Fail(fmt::format("can't split {} at {}", s.Range().String(), x));
    }
    internal::Fail(fmt::format("unexpected split in addrSet @ {}: {}", s.Range().String(),
                               ValueText(s.Value())));
  }

  // Parallel arrays: entry i of each describes one range. ImportSortedSlices counts by start, so
  // end and values must be at least as long.
  struct SortedSlices {
    std::vector<uint64_t> start, end;
    std::vector<V> values;
  };
  SortedSlices ExportSortedSlices() const {
    SortedSlices out;
    for (Seg s = FirstSegment(); s.Ok(); s = s.NextSegment()) {
      out.start.push_back(s.Start());
      out.end.push_back(s.End());
      out.values.push_back(s.Value());
    }
    return out;
  }
  [[nodiscard]] base::Status ImportSortedSlices(const SortedSlices& sds) {
    if (!IsEmpty()) {
      return std::unexpected(base::Error(base::ErrorKind::kFailedPrecondition,
                                         "cannot import into non-empty set " + String()));
    }
    // Each entry must fit in the gap after the one before it, which enforces the order. After [10,
    // 20), an entry [15, 30) starts below the gap's start of 20 and is refused with an error
    // result. Entries inserted before the bad one stay in the set.
    Gap g = FirstGap();
    for (size_t i = 0; i < sds.start.size(); i++) {
      AddrRange r{sds.start[i], sds.end[i]};
      AddrRange gr = g.Range();
      if (r.start < gr.start || gr.end < r.end || r.Length() == 0) {
        return std::unexpected(base::Error(
            base::ErrorKind::kInvalidArgument,
            fmt::format("segment overlaps a preceding segment or is incorrectly sorted: [{}, "
                        "{}) => {}",
                        r.start, r.end, ValueText(sds.values[i]))));
      }
      // Inserting without the same-value check lets touching entries with equal values be
      // imported, as AddWithoutMerging can create them. The next gap comes from the newly placed
      // range because the insert may have split nodes.
      g = InsertWithoutMerging(g, r, sds.values[i]).NextGap();
    }
    return {};
  }

  // One line per range in ascending order, each led by the child positions that reach it.
  std::string String() const {
    std::string out;
    Dump(Root(), "", &out);
    return out;
  }

  // For tests: checks every invariant, failing with what is broken.
  void CheckInvariantsForTesting() const {
    // -1 means no leaf has been seen; the first leaf reached sets the depth that the others must
    // match.
    int leaf_depth = -1;
    Check(Root(), 0, &leaf_depth);
    uint64_t last_end = 0;
    bool first = true;
    for (Seg s = FirstSegment(); s.Ok(); s = s.NextSegment()) {
      if (s.Range().Length() == 0) internal::Fail("empty segment " + s.Range().String());
      if (!first && s.Start() < last_end) internal::Fail("segments out of order");
      last_end = s.End();
      first = false;
    }
  }

 private:
  // Const queries return positions that hold non-const nodes, so a position obtained from a const
  // method can still change ranges and values.
  Node* Root() const { return const_cast<Node*>(&root_); }

  static std::string ValueText(const V& v) {
    if constexpr (std::is_pointer_v<V>) {
      // fmt does not format typed object pointers, so pointer values are shown as plain addresses
      // and never dereferenced.
      return fmt::format("{}", static_cast<const void*>(v));
    } else {
      return fmt::format("{}", v);
    }
  }

  static void MergeRefused(AddrRange r1, const V& v1, AddrRange r2, const V& v2) {
    // Different values simply return, and the ranges stay separate.
    if (v1 == v2) {
      internal::Fail(fmt::format("unexpected merge in addrSet @ {} and {}: {} and {}", r1.String(),
                                 r2.String(), ValueText(v1), ValueText(v2)));
    }
  }

  void MergeFrom(Seg seg, uint64_t end, bool all) {
    if (!seg.Ok()) return;
    for (Seg next = seg.NextSegment(); next.Ok() && (all || next.Start() < end);) {
      if (Seg m = MergeUnchecked(seg, next); m.Ok()) {
        seg = m;
      } else {
        seg = next;
      }
      next = seg.NextSegment();
    }
  }

  static void Free(Node* n) {
    // Walks every slot, so a child that was moved to another node must have its old slot nulled,
    // or it would be freed twice.
    for (int64_t i = 0; i <= kMax; i++) {
      if (n->children[i]) Free(n->children[i]);
    }
    delete n;
  }

  // Guarantees room for one more range in n; returns the gap as it lies afterwards.
  Gap RebalanceBeforeInsert(Node* n, Gap g) {
    if (n->nr < kMax) return g;
    // The parent is given room first, since it may be about to take this node's median. That can
    // split the parent and hang n under another node, which is why n->parent is read again below.
    if (n->parent) g = RebalanceBeforeInsert(n->parent, g);
    if (Node* p = n->parent) {
      int64_t pi = n->parent_index;
      for (int64_t j = p->nr; j > pi; j--) {
        p->keys[j] = p->keys[j - 1];
        p->values[j] = p->values[j - 1];
      }
      // The median, slot 9, becomes the separator in the parent. n keeps slots 0 to 8 and the new
      // right sibling gets 10 to 18.
      p->keys[pi] = n->keys[kMin];
      p->values[pi] = n->values[kMin];
      // Children to the right of n move over by one and must learn their new index, or climbing
      // from them would reach the wrong separator.
      for (int64_t j = p->nr + 1; j > pi + 1; j--) {
        p->children[j] = p->children[j - 1];
        p->children[j]->parent_index = j;
      }
      Node* s = new Node;
      s->nr = kMin;
      s->parent = p;
      s->parent_index = pi + 1;
      s->has_children = n->has_children;
      for (int64_t j = 0; j < kMin; j++) {
        s->keys[j] = n->keys[kMin + 1 + j];
        s->values[j] = n->values[kMin + 1 + j];
      }
      if (n->has_children) {
        for (int64_t j = 0; j <= kMin; j++) {
          s->children[j] = n->children[kMin + 1 + j];
          s->children[j]->parent = s;
          s->children[j]->parent_index = j;
          // The sibling owns this child now; a leftover link here would make Free visit it twice.
          n->children[kMin + 1 + j] = nullptr;
        }
      }
      p->children[pi + 1] = s;
      p->nr++;
      for (int64_t j = kMin; j < kMax; j++) n->values[j] = V{};
      n->nr = kMin;
      // Gap slots 0 to 9 stay in n, 9 being the gap after its last range. Slots 10 to 19 move to
      // the sibling: 12 becomes 12 - 10 = 2.
      if (g.n_ == n && g.i_ > kMin) g = Gap{s, g.i_ - (kMin + 1)};
      return g;
    }
    // n is the root: it keeps only its median, over two new nodes.
    Node* left = new Node;
    Node* right = new Node;
    for (Node* c : {left, right}) {
      c->nr = kMin;
      c->parent = n;
      c->has_children = n->has_children;
    }
    left->parent_index = 0;
    right->parent_index = 1;
    for (int64_t j = 0; j < kMin; j++) {
      left->keys[j] = n->keys[j];
      left->values[j] = n->values[j];
      right->keys[j] = n->keys[kMin + 1 + j];
      right->values[j] = n->values[kMin + 1 + j];
    }
    if (n->has_children) {
      for (int64_t j = 0; j <= kMin; j++) {
        left->children[j] = n->children[j];
        left->children[j]->parent = left;
        left->children[j]->parent_index = j;
        right->children[j] = n->children[kMin + 1 + j];
        right->children[j]->parent = right;
        right->children[j]->parent_index = j;
      }
    }
    // Done after both halves are copied out, since it overwrites slot 0. The root lives inside the
    // set and cannot be replaced, so it stays as the parent of the two halves, and all leaves get
    // one level deeper together.
    n->keys[0] = n->keys[kMin];
    n->values[0] = n->values[kMin];
    for (int64_t j = 1; j < kMax; j++) n->values[j] = V{};
    for (int64_t j = 2; j <= kMax; j++) n->children[j] = nullptr;
    n->nr = 1;
    n->has_children = true;
    n->children[0] = left;
    n->children[1] = right;
    if (g.n_ == n) g = g.i_ <= kMin ? Gap{left, g.i_} : Gap{right, g.i_ - (kMin + 1)};
    return g;
  }

  // Valid only for a range in a leaf, as no child links are moved. The gap left has the removed
  // range's slot: taking slot 2 out of five leaves gap 2, between old ranges 1 and 3.
  Gap RemoveLeaf(Seg seg) {
    Node* n = seg.n_;
    for (int64_t j = seg.i_; j < n->nr - 1; j++) {
      n->keys[j] = n->keys[j + 1];
      n->values[j] = n->values[j + 1];
    }
    n->values[n->nr - 1] = V{};
    n->nr--;
    return RebalanceAfterRemove(n, Gap{n, seg.i_});
  }

  // Repairs the back links of all children. It trusts nr, so nr must be updated and slots 0 to nr
  // filled before the call.
  void Renumber(Node* n) {
    for (int64_t j = 0; j <= n->nr; j++) {
      n->children[j]->parent = n;
      n->children[j]->parent_index = j;
    }
  }

  Gap RebalanceAfterRemove(Node* n, Gap gap) {
    // Borrowing or collapsing into the root ends the loop. A merge takes a separator from the
    // parent, which may then be short itself, so the loop moves up. The root may hold fewer than
    // kMin.
    while (n->nr < kMin && n->parent) {
      Node* p = n->parent;
      int64_t pi = n->parent_index;
      if (pi > 0 && p->children[pi - 1]->nr > kMin) {  // borrow from the left
        Node* ls = p->children[pi - 1];
        for (int64_t j = n->nr; j > 0; j--) {
          n->keys[j] = n->keys[j - 1];
          n->values[j] = n->values[j - 1];
        }
        if (n->has_children) {
          for (int64_t j = n->nr + 1; j > 0; j--) n->children[j] = n->children[j - 1];
        }
        // Rotation through the parent keeps the order: the separator comes down to the front of n
        // and the left sibling's last range takes its place. The sibling had more than 9 ranges,
        // so it still holds at least 9.
        n->keys[0] = p->keys[pi - 1];
        n->values[0] = p->values[pi - 1];
        p->keys[pi - 1] = ls->keys[ls->nr - 1];
        p->values[pi - 1] = ls->values[ls->nr - 1];
        ls->values[ls->nr - 1] = V{};
        if (n->has_children) {
          n->children[0] = ls->children[ls->nr];
          ls->children[ls->nr] = nullptr;
        }
        n->nr++;
        ls->nr--;
        if (n->has_children) Renumber(n);
        // A range was put in front of the gap, so its slot goes up by one.
        if (gap.n_ == n) gap.i_++;
        return gap;
      }
      if (pi < p->nr && p->children[pi + 1]->nr > kMin) {  // borrow from the right
        Node* rs = p->children[pi + 1];
        // The mirrored rotation appends the separator at n's end, so a gap in n keeps its slot.
        n->keys[n->nr] = p->keys[pi];
        n->values[n->nr] = p->values[pi];
        p->keys[pi] = rs->keys[0];
        p->values[pi] = rs->values[0];
        for (int64_t j = 0; j < rs->nr - 1; j++) {
          rs->keys[j] = rs->keys[j + 1];
          rs->values[j] = rs->values[j + 1];
        }
        rs->values[rs->nr - 1] = V{};
        if (n->has_children) {
          n->children[n->nr + 1] = rs->children[0];
          for (int64_t j = 0; j < rs->nr; j++) rs->children[j] = rs->children[j + 1];
          rs->children[rs->nr] = nullptr;
        }
        n->nr++;
        rs->nr--;
        if (n->has_children) {
          Renumber(n);
          Renumber(rs);
        }
        if (gap.n_ == rs) gap = gap.i_ == 0 ? Gap{n, n->nr} : Gap{rs, gap.i_ - 1};
        return gap;
      }
      // Other nodes hold at least 9 ranges, so only the root can have one. Neither borrow worked,
      // so the children hold 8 and 9, and 8 + 1 + 9 = 18 fits in the root. The tree loses one
      // level.
      if (p->nr == 1) {  // p is the root over two children: pull both into it
        Node* left = p->children[0];
        Node* right = p->children[1];
        int64_t ln = left->nr, rn = right->nr;
        // Saved first, because copying the left child's ranges overwrites the root's slot 0.
        AddrRange sep = p->keys[0];
        V sepv = p->values[0];
        p->nr = ln + rn + 1;
        p->has_children = left->has_children;
        for (int64_t j = 0; j < ln; j++) {
          p->keys[j] = left->keys[j];
          p->values[j] = left->values[j];
        }
        p->keys[ln] = sep;
        p->values[ln] = sepv;
        for (int64_t j = 0; j < rn; j++) {
          p->keys[ln + 1 + j] = right->keys[j];
          p->values[ln + 1 + j] = right->values[j];
        }
        if (left->has_children) {
          for (int64_t j = 0; j <= ln; j++) p->children[j] = left->children[j];
          for (int64_t j = 0; j <= rn; j++) p->children[ln + 1 + j] = right->children[j];
          Renumber(p);
        } else {
          p->children[0] = p->children[1] = nullptr;
        }
        if (gap.n_ == left) {
          gap = Gap{p, gap.i_};
        } else if (gap.n_ == right) {
          // Ranges of the right child follow the left's ln ranges and the separator: with ln = 9,
          // gap 3 becomes 13.
          gap = Gap{p, gap.i_ + ln + 1};
        }
        delete left;
        delete right;
        return gap;
      }
      // Merge n with a sibling, pulling the separator down.
      Node* left = pi > 0 ? p->children[pi - 1] : n;
      Node* right = pi > 0 ? n : p->children[pi + 1];
      // Uses left->nr as it was before the merge, so this must come before left grows.
      if (gap.n_ == right) gap = Gap{left, gap.i_ + left->nr + 1};
      int64_t lpi = left->parent_index;
      left->keys[left->nr] = p->keys[lpi];
      left->values[left->nr] = p->values[lpi];
      for (int64_t j = 0; j < right->nr; j++) {
        left->keys[left->nr + 1 + j] = right->keys[j];
        left->values[left->nr + 1 + j] = right->values[j];
      }
      if (left->has_children) {
        for (int64_t j = 0; j <= right->nr; j++) {
          left->children[left->nr + 1 + j] = right->children[j];
        }
      }
      // Set before Renumber, which uses it to find the adopted children.
      left->nr += right->nr + 1;
      if (left->has_children) Renumber(left);
      for (int64_t j = lpi; j < p->nr - 1; j++) {
        p->keys[j] = p->keys[j + 1];
        p->values[j] = p->values[j + 1];
      }
      p->values[p->nr - 1] = V{};
      // Closes the hole left by the right node, whose slot is one past its separator's. Clearing
      // the last slot afterwards keeps a duplicate link from surviving.
      for (int64_t j = lpi + 1; j < p->nr; j++) p->children[j] = p->children[j + 1];
      p->children[p->nr] = nullptr;
      p->nr--;
      Renumber(p);
      // Frees the node alone; its children already belong to left.
      delete right;
      n = p;
    }
    return gap;
  }

  static void Dump(const Node* n, const std::string& prefix, std::string* out) {
    // Judged from the links themselves, so a node whose has_children flag disagrees still has its
    // children printed, after a warning.
    bool want = n->nr > 0 && n->children[0] != nullptr;
    if (n->has_children != want) {
      *out += prefix + fmt::format("WARNING: inconsistent value of hasChildren: got {}, want {}\n",
                                   n->has_children, want);
    }
    for (int64_t i = 0; i < n->nr; i++) {
      if (const Node* c = n->children[i]) {
        std::string q = fmt::format("{}- {:3d} ", prefix, i);
        if (c->parent != n || c->parent_index != i) {
          *out += q + fmt::format(
                          "WARNING: inconsistent linkage to parent: got ({}, {}), want ({}, {})\n",
                          static_cast<const void*>(c->parent), c->parent_index,
                          static_cast<const void*>(n), i);
        }
        Dump(c, q, out);
      }
      *out += prefix +
              fmt::format("- {:3d}: {} => {}\n", i, n->keys[i].String(), ValueText(n->values[i]));
    }
    // The last child has no range after it in this node, so it is printed after the loop to keep
    // ascending order.
    if (const Node* c = n->children[n->nr]) Dump(c, fmt::format("{}- {:3d} ", prefix, n->nr), out);
  }

  void Check(const Node* n, int depth, int* leaf_depth) const {
    // The root is exempt, since a small set may have only a few ranges in it.
    if (n != &root_ && (n->nr < kMin || n->nr > kMax)) {
      internal::Fail(fmt::format("node holds {} segments", n->nr));
    }
    if (n->has_children != (n->nr > 0 && n->children[0] != nullptr)) {
      internal::Fail("inconsistent hasChildren");
    }
    if (!n->has_children) {
      if (*leaf_depth < 0) *leaf_depth = depth;
      if (*leaf_depth != depth) internal::Fail("leaves at different depths");
      return;
    }
    for (int64_t i = 0; i <= n->nr; i++) {
      const Node* c = n->children[i];
      if (!c || c->parent != n || c->parent_index != i) internal::Fail("inconsistent linkage");
      Check(c, depth + 1, leaf_depth);
    }
  }

  Node root_;
};

template <typename V>
typename AddrSet<V>::Gap AddrSet<V>::Seg::PrevGap() const {
  // In a leaf, the gap before a range has the range's own slot. For a range in an inner node it is
  // the last gap of the rightmost leaf in the child to its left, because gaps exist only in
  // leaves.
  if (!n_->has_children) return Gap{n_, i_};
  Node* n = n_->children[i_];
  while (n->has_children) n = n->children[n->nr];
  return Gap{n, n->nr};
}

template <typename V>
typename AddrSet<V>::Gap AddrSet<V>::Seg::NextGap() const {
  // Slot i_ + 1 is the gap after a leaf's range; for an inner range it is slot 0 of the leftmost
  // leaf in the child to its right.
  if (!n_->has_children) return Gap{n_, i_ + 1};
  Node* n = n_->children[i_ + 1];
  while (n->has_children) n = n->children[0];
  return Gap{n, 0};
}

template <typename V>
std::pair<typename AddrSet<V>::Seg, typename AddrSet<V>::Gap> AddrSet<V>::Seg::PrevNonEmpty()
    const {
  Gap g = PrevGap();
  if (!g.IsEmpty()) return {Seg{}, g};
  // The gap is empty, so the predecessor touches this range. Both results are terminal when the
  // range starts at 0 and nothing comes before it.
  return {PrevSegment(), Gap{}};
}

template <typename V>
std::pair<typename AddrSet<V>::Seg, typename AddrSet<V>::Gap> AddrSet<V>::Seg::NextNonEmpty()
    const {
  Gap g = NextGap();
  if (!g.IsEmpty()) return {Seg{}, g};
  // Both results are terminal when the range ends at UINT64_MAX, as the gap after it is empty and
  // no range follows.
  return {NextSegment(), Gap{}};
}

}  // namespace pkg::state

#endif  // TAMS_PKG_STATE_ADDR_SET_H_
