/*
 * Checks comparisons, ranges, windows and offsets of sequence numbers, above all where values wrap
 * from 0xffffffff to 0 or sit on the edge of a range.
 */
#include "pkg/tcpip/seqnum/seqnum.h"

#include <gtest/gtest.h>

namespace pkg::tcpip::seqnum {
namespace {

Value V(uint32_t v) { return Value(v); }

TEST(SeqnumTest, Comparisons) {
  EXPECT_TRUE(V(0xffffffff).LessThan(V(0)));
  EXPECT_FALSE(V(0).LessThan(V(0xffffffff)));
  EXPECT_TRUE(V(5).LessThan(V(0x80000005 - 1)));
  EXPECT_TRUE(V(5).LessThan(V(0x80000004)));
  // 5 - 0x80000006 wraps to 0x7fffffff, which is positive as a signed number, so 5 counts as the
  // later value.
  EXPECT_FALSE(V(5).LessThan(V(0x80000006)));
  // Exactly 2^31 apart: each is less than the other.
  EXPECT_TRUE(V(0).LessThan(V(0x80000000)));
  EXPECT_TRUE(V(0x80000000).LessThan(V(0)));
  EXPECT_FALSE(V(7).LessThan(V(7)));
  EXPECT_TRUE(V(7).LessThanEq(V(7)));
  EXPECT_TRUE(V(0xfffffffe).LessThanEq(V(1)));
}

TEST(SeqnumTest, RangesAndWindows) {
  for (uint32_t v : {0xfffffff0u, 0u, 0xfu}) EXPECT_TRUE(V(v).InRange(V(0xfffffff0), V(0x10)));
  EXPECT_FALSE(V(0x10).InRange(V(0xfffffff0), V(0x10)));
  // One before the start: the offset from 0xfffffff0 wraps to 0xffffffff, far above the range's
  // length of 0x20.
  EXPECT_FALSE(V(0xffffffef).InRange(V(0xfffffff0), V(0x10)));
  EXPECT_FALSE(V(3).InRange(V(3), V(3)));  // empty
  for (uint32_t v : {0xfffffffeu, 0xffffffffu, 0u, 1u})
    EXPECT_TRUE(V(v).InWindow(V(0xfffffffe), 4));
  EXPECT_FALSE(V(2).InWindow(V(0xfffffffe), 4));
  EXPECT_FALSE(V(5).InWindow(V(5), 0));  // a zero window contains nothing
}

TEST(SeqnumTest, Arithmetic) {
  // 0x10 to the wrap and 0x10 after it.
  EXPECT_EQ(V(0xfffffff0).Size(V(0x10)), 0x20u);
  EXPECT_EQ(V(0xfffffff0).Add(0x20), V(0x10));
  Value v(0xffffffff);
  v.UpdateForward(2);
  EXPECT_EQ(v, V(1));
}

}  // namespace
}  // namespace pkg::tcpip::seqnum
