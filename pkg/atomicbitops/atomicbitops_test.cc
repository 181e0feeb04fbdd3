/*
 * Pins down wraparound, returned values and raw-word handling of the atomic types, then adds to
 * one counter from several threads.
 */
#include "pkg/atomicbitops/atomicbitops.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pkg::atomicbitops {
namespace {

TEST(AtomicTest, EdgeCases) {
  Int32 i(2147483647);
  // One past the largest value wraps to the smallest.
  EXPECT_EQ(i.Add(1), -2147483648);
  Uint32 u(0);
  EXPECT_EQ(u.Add(0xffffffffu), 0xffffffffu);
  EXPECT_EQ(u.Add(1), 0u);
  Int32 four(4);
  EXPECT_FALSE(four.CompareAndSwap(5, 6));
  EXPECT_EQ(four.Load(), 4);
  EXPECT_TRUE(four.CompareAndSwap(4, 6));
  EXPECT_EQ(four.Swap(7), 6);
  EXPECT_EQ(four.RacyAdd(-10), -3);
  Uint64 big(~uint64_t{0});
  EXPECT_EQ(big.Add(2), 1u);
  Int64 neg;
  EXPECT_EQ(neg.Add(-5), -5);
}

TEST(AtomicTest, BoolRawWords) {
  Bool b;
  EXPECT_FALSE(b.Load());
  b.RacyStore(2);
  EXPECT_FALSE(b.Load());  // only 1 is true
  // The old word is 2, which is not 1, so Swap answers false even though the word was not zero.
  EXPECT_FALSE(b.Swap(true));
  EXPECT_TRUE(b.Load());
  EXPECT_TRUE(b.Swap(false));
  EXPECT_EQ(b.RacyLoad(), 0u);
  Bool t(true);
  EXPECT_TRUE(t.Load());
}

TEST(AtomicTest, ConcurrentAddsAreNotLost) {
  Int64 n;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 100000; i++) n.Add(1);
    });
  }
  for (auto& t : ts) t.join();
  // 8 threads times 100000 additions; a lost update would make the total smaller.
  EXPECT_EQ(n.Load(), 800000);
}

}  // namespace
}  // namespace pkg::atomicbitops
