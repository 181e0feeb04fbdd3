/*
 * Tests the highest-bit index at zero, around powers of two and for each of the 64 bit positions.
 */
#include "pkg/bits/bits.h"

#include <gtest/gtest.h>

namespace pkg::bits {
namespace {

TEST(MostSignificantOne64Test, Boundaries) {
  struct Case {
    uint64_t x;
    int want;
  } cases[] = {
      {0, 64},
      {1, 0},
      {2, 1},
      {3, 1},
      {1024, 10},
      {1023, 9},
      {0x8000000000000000ull, 63},
      {0xffffffffffffffffull, 63},
      {0x100000000ull, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(MostSignificantOne64(c.x), c.want);
  }
  for (int i = 0; i < 64; i++) {
    EXPECT_EQ(MostSignificantOne64(uint64_t{1} << i), i);
    // Setting bit 0 as well must not change the answer; for i = 0 both values are 1.
    EXPECT_EQ(MostSignificantOne64((uint64_t{1} << i) | 1), i);
  }
}

}  // namespace
}  // namespace pkg::bits
