/*
 * Exercises the counter through its life cycle, its fatal faults, leak mode and thread races.
 * Destroy actions only bump a counter, so the objects stay readable after their count reaches 0.
 */
#include "pkg/refs/refs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace pkg::refs {
namespace {

class Obj : public RefCounted<Obj> {
 public:
  static constexpr const char kRefType[] = "refs.Obj";
};

TEST(RefsTest, LifeCycle) {
  Obj o;
  o.InitRefs();
  EXPECT_EQ(o.ReadRefs(), 1);
  int destroyed = 0;
  o.IncRef();
  o.DecRef([&] { destroyed++; });
  EXPECT_EQ(destroyed, 0);
  o.DecRef([&] { destroyed++; });
  EXPECT_EQ(destroyed, 1);
  // From 0 the speculative add gives 1 << 32, whose low half is 0, so it is taken back and the
  // count reads 0 again.
  EXPECT_FALSE(o.TryIncRef());
  EXPECT_EQ(o.ReadRefs(), 0);
  EXPECT_STREQ(Obj::RefType(), "refs.Obj");
  EXPECT_NE(o.LeakMessage().find("reference count of 0 instead of 0"), std::string::npos);

  Obj live;
  live.InitRefs();
  EXPECT_TRUE(live.TryIncRef());
  EXPECT_EQ(live.ReadRefs(), 2);
}

TEST(RefsDeathTest, NonPositiveCounts) {
  // Each death statement runs in a child process. Here IncRef computes 0 + 1, which its check for
  // <= 1 rejects.
  EXPECT_DEATH(
      {
        Obj o;
        o.InitRefs();
        o.DecRef();
        o.IncRef();
      },
      "Incrementing non-positive count 0x[0-9a-f]+ on refs.Obj");
  // The second DecRef takes the count from 0 to -1.
  EXPECT_DEATH(
      {
        Obj o;
        o.InitRefs();
        o.DecRef();
        o.DecRef();
      },
      "Decrementing non-positive ref count 0x[0-9a-f]+, owned by refs.Obj");
}

TEST(RefsTest, LeakModeOffIgnoresDoubleRegistration) {
  Obj o;
  Register(&o, "x");
  Register(&o, "x");
  Unregister(&o, "x");
  // o was never entered in the set, so only tracked is counted below.
  SetLeakMode(true);
  Obj tracked;
  tracked.InitRefs();
  EXPECT_EQ(LiveObjectsForTesting(), 1u);
  tracked.DecRef();
  EXPECT_EQ(LiveObjectsForTesting(), 0u);
  // The flag is process-wide and would otherwise stay on for later tests.
  SetLeakMode(false);
}

// TryIncRef racing with the last DecRef: the object is destroyed at most once, and never while a
// successful TryIncRef's reference is outstanding.
TEST(RefsTest, TryIncRefRacesLastDecRef) {
  for (int round = 0; round < 500; round++) {
    Obj o;
    o.InitRefs();
    std::atomic<int> destroyed{0};
    std::atomic<bool> got{false};
    // If the grabber's speculative add lands first, DecRef leaves 1 << 32, which is not 0, so
    // nothing is destroyed; the grabber then turns that into 1 and its own DecRef destroys.
    std::thread releaser([&] { o.DecRef([&] { destroyed++; }); });
    std::thread grabber([&] {
      if (o.TryIncRef()) {
        got = true;
        EXPECT_EQ(destroyed.load(), 0);
        o.DecRef([&] { destroyed++; });
      }
    });
    releaser.join();
    grabber.join();
    ASSERT_EQ(destroyed.load(), 1);
    ASSERT_EQ(o.ReadRefs(), 0);
  }
}

TEST(RefsTest, ConcurrentIncDec) {
  Obj o;
  o.InitRefs();
  std::atomic<int> destroyed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 50000; i++) {
        // The initial reference is held throughout, so the count stays between 1 and 9 and no
        // worker can trigger destruction.
        o.IncRef();
        o.DecRef([&] { destroyed++; });
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(o.ReadRefs(), 1);
  o.DecRef([&] { destroyed++; });
  EXPECT_EQ(destroyed.load(), 1);
}

}  // namespace
}  // namespace pkg::refs
