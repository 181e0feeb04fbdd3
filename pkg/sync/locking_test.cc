/*
 * Tests that the process-wide registries start empty with distinct seeds, that hashes repeat and
 * depend on the seed, and that maps use their registry's hashers; entries go into a local
 * instance, leaving the shared maps empty.
 */
#include "pkg/sync/locking.h"

#include <gtest/gtest.h>

#include <set>

namespace pkg::sync::locking {
namespace {

TEST(LockingTest, TheRegistriesStartEmptyWithSeedsOfTheirOwn) {
  Registries& r = Process();
  EXPECT_EQ(&r, &Process());
  {
    base::MutexLock l(&r.mu);
    EXPECT_TRUE(r.ancestors.empty());
    EXPECT_TRUE(r.held_locks.empty());
  }
  // Two draws of 64 secure bits: equal (or zero) only by a fault, not by chance.
  EXPECT_NE(r.ancestors_hasher.seed(), r.held_locks_hasher.seed());
  EXPECT_NE(r.ancestors_hasher.seed(), 0u);
  EXPECT_NE(r.held_locks_hasher.seed(), 0u);
  Registries other;
  EXPECT_NE(other.held_locks_hasher.seed(), r.held_locks_hasher.seed());
}

TEST(LockingTest, HashersAreStableAndDependOnTheSeed) {
  HeldLocksHasher a(1), b(2);
  std::set<size_t> seen;
  for (uint64_t task = 0; task < 64; task++) {
    EXPECT_EQ(a(task), a(task));
    EXPECT_NE(a(task), b(task)) << task;
    seen.insert(a(task));
  }
  EXPECT_EQ(seen.size(), 64u);
  MutexClass c1, c2;
  AncestorsHasher h(7);
  EXPECT_EQ(h(&c1), h(&c1));
  // The hash covers the pointer's bytes, so two empty objects differ by address alone.
  EXPECT_NE(h(&c1), h(&c2));
}

TEST(LockingTest, TheMapsTakeTheirHashers) {
  Registries r;
  MutexClass c;
  const std::string name = "stack.mu";
  base::MutexLock l(&r.mu);
  r.ancestors[&c] = &name;
  r.held_locks[42].insert(&c);
  // Each map copies its hasher when constructed, which works because Registries declares the
  // hashers before the maps and members initialise in that order.
  EXPECT_EQ(r.ancestors.hash_function().seed(), r.ancestors_hasher.seed());
  EXPECT_EQ(r.held_locks.hash_function().seed(), r.held_locks_hasher.seed());
  EXPECT_EQ(r.ancestors.at(&c), &name);
  EXPECT_EQ(r.held_locks.at(42).count(&c), 1u);
}

}  // namespace
}  // namespace pkg::sync::locking
