#include "pkg/sleep/sleep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace pkg::sleep {
namespace {

TEST(SleeperTest, FetchOrderAndAbsorbedAsserts) {
  Sleeper s;
  Waker w1, w2, w3;
  s.AddWaker(&w1);
  s.AddWaker(&w2);
  s.AddWaker(&w3);
  w1.Assert();
  w1.Assert();
  EXPECT_EQ(s.Fetch(false), &w1);
  EXPECT_EQ(s.Fetch(false), nullptr);
  w1.Assert();
  w2.Assert();
  w3.Assert();
  EXPECT_EQ(s.Fetch(false), &w1);
  EXPECT_EQ(s.Fetch(false), &w2);
  EXPECT_EQ(s.Fetch(false), &w3);
  EXPECT_EQ(s.Fetch(false), nullptr);
  s.Done();
}

TEST(SleeperTest, ClearAndEarlyAssert) {
  Sleeper s;
  Waker w, early;
  s.AddWaker(&w);
  w.Assert();
  EXPECT_TRUE(w.Clear());
  EXPECT_FALSE(w.Clear());
  EXPECT_EQ(s.Fetch(false), nullptr);
  EXPECT_FALSE(w.IsAsserted());
  early.Assert();  // attached to nothing yet
  EXPECT_TRUE(early.IsAsserted());
  s.AddWaker(&early);
  EXPECT_EQ(s.Fetch(false), &early);
  EXPECT_FALSE(early.IsAsserted());
  s.Done();
}

TEST(SleeperTest, DoneDetachesAll) {
  Waker asserted, idle1, idle2;
  {
    Sleeper s;
    s.AddWaker(&idle1);
    s.AddWaker(&asserted);
    s.AddWaker(&idle2);
    asserted.Assert();
    s.Done();
  }
  EXPECT_TRUE(asserted.IsAsserted());
  // All three can be attached to another sleeper now.
  Sleeper other;
  other.AddWaker(&idle1);
  other.AddWaker(&idle2);
  other.AddWaker(&asserted);
  EXPECT_EQ(other.Fetch(false), &asserted);
  other.Done();
}

TEST(SleeperDeathTest, WakerOfAnotherSleeper) {
  EXPECT_DEATH(
      {
        Sleeper a;
        Sleeper b;
        Waker w;
        a.AddWaker(&w);
        b.AddWaker(&w);
      },
      "waker has non-nil allWakersNext; owned by another sleeper\\?");
}

// Many asserting threads against one blocking owner: every assert is eventually fetched, so the
// owner never sleeps through an assert (each round waits for its own waker).
TEST(SleeperTest, NoLostWakeupsUnderContention) {
  constexpr int kThreads = 4, kRounds = 3000;
  Sleeper s;
  std::vector<Waker> wakers(kThreads);
  for (auto& w : wakers) s.AddWaker(&w);
  std::atomic<int> acked[kThreads];
  for (auto& a : acked) a = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 1; i <= kRounds; i++) {
        wakers[t].Assert();
        while (acked[t].load() < i) std::this_thread::yield();
      }
    });
  }
  int fetched[kThreads] = {};
  for (int total = 0; total < kThreads * kRounds; total++) {
    Waker* w = s.Fetch(true);
    int t = static_cast<int>(w - wakers.data());
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    acked[t].store(++fetched[t]);
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(fetched[t], kRounds);
  EXPECT_EQ(s.Fetch(false), nullptr);
  s.Done();
}

// Ping-pong between two sleepers with AssertAndFetch.
TEST(SleeperTest, AssertAndFetchPingPong) {
  Sleeper a, b;
  Waker to_a, to_b;
  a.AddWaker(&to_a);
  std::thread other([&] {
    b.AddWaker(&to_b);
    for (int i = 0; i < 2000; i++) {
      EXPECT_EQ(b.Fetch(true), &to_b);
      to_a.Assert();
    }
    b.Done();
  });
  // b may not have attached to_b yet: an early assert is queued when it does.
  for (int i = 0; i < 2000; i++) EXPECT_EQ(a.AssertAndFetch(&to_b), &to_a);
  other.join();
  a.Done();
}

}  // namespace
}  // namespace pkg::sleep
