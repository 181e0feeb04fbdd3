/*
 * Checks both clocks through waits, sleeps, scheduled callbacks and cancellation, mostly on the
 * fake one, whose time moves only by the tests' own calls. Where another thread waits on the fake
 * clock, the test calls AwaitWaiters before Advance, so that the wait is registered before time
 * moves. The tests of the real clock use deadlines a few milliseconds away and check outcomes
 * rather than exact wake times.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(FakeClock, DoesNotTickOnItsOwn) {
  FakeClock clock;
  TimePoint t0 = clock.Now();
  WallTime w0 = clock.WallNow();
  std::this_thread::sleep_for(milliseconds(2));
  EXPECT_EQ(clock.Now(), t0);
  EXPECT_EQ(clock.WallNow(), w0);
  clock.Advance(seconds(127));
  EXPECT_EQ(clock.Now() - t0, seconds(127));
  EXPECT_EQ(clock.WallNow() - w0, seconds(127));
  clock.Advance(-seconds(5));  // ignored: time never goes back
  EXPECT_EQ(clock.Now() - t0, seconds(127));
}

TEST(FakeClock, WaitUntilWakesExactlyAtTheDeadline) {
  FakeClock clock;
  Mutex mu;
  CondVar cv;
  const TimePoint deadline = clock.Now() + seconds(60);
  std::atomic<bool> woke{false};
  // Not atomic: the waiter writes it before it ends, and the test reads it only after join().
  TimePoint woke_at;
  std::thread waiter([&] {
    MutexLock lock(&mu);
    // A true result may be a spurious wake-up; only false means that the deadline has been
    // reached.
    while (clock.WaitUntil(&cv, &mu, deadline)) {
    }
    woke_at = clock.Now();
    woke = true;
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(seconds(59));
  // The waiter was woken by nothing: still registered and still waiting.
  EXPECT_TRUE(clock.AwaitWaiters(1));
  EXPECT_FALSE(woke);
  clock.Advance(seconds(1));
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(woke_at, deadline);
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(FakeClock, WaitWithPassedDeadlineReturnsAtOnce) {
  FakeClock clock;
  Mutex mu;
  CondVar cv;
  MutexLock lock(&mu);
  // A deadline equal to Now() counts as passed, so the call returns before it registers an entry.
  // If it did wait, no other thread could advance the clock and the test would hang.
  EXPECT_FALSE(clock.WaitUntil(&cv, &mu, clock.Now()));
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(FakeClock, CallbacksFireInDeadlineOrderAtTheirOwnTime) {
  FakeClock clock;
  const TimePoint t0 = clock.Now();
  std::vector<std::pair<int, Duration>> fired;
  // Scheduled before the 1 s callback, so that the order of firing can come only from the
  // deadlines.
  clock.Schedule(t0 + seconds(3), [&] { fired.push_back({3, clock.Now() - t0}); });
  clock.Schedule(t0 + seconds(1), [&] {
    fired.push_back({1, clock.Now() - t0});
    // Scheduled from a callback, due inside the same Advance: fires in it too.
    clock.Schedule(clock.Now() + seconds(1), [&] { fired.push_back({2, clock.Now() - t0}); });
  });
  clock.Schedule(t0 + seconds(10), [&] { fired.push_back({10, clock.Now() - t0}); });
  // Time steps to 1 s, where the 2 s callback is added, then to 2 s and 3 s, and last to the
  // target of 5 s.
  clock.Advance(seconds(5));
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[0], (std::pair<int, Duration>{1, seconds(1)}));
  EXPECT_EQ(fired[1], (std::pair<int, Duration>{2, seconds(2)}));
  EXPECT_EQ(fired[2], (std::pair<int, Duration>{3, seconds(3)}));
  EXPECT_EQ(clock.Now() - t0, seconds(5));
  EXPECT_EQ(clock.Waiters(), 1u);  // the 10 s one
}

TEST(FakeClock, CancelBeforeFiringPreventsIt) {
  FakeClock clock;
  int runs = 0;
  auto id = clock.Schedule(clock.Now() + seconds(1), [&] { ++runs; });
  EXPECT_TRUE(clock.Cancel(id));
  EXPECT_FALSE(clock.Cancel(id));
  clock.Advance(seconds(2));
  EXPECT_EQ(runs, 0);
  auto id2 = clock.Schedule(clock.Now() + seconds(1), [&] { ++runs; });
  clock.Advance(seconds(1));
  EXPECT_EQ(runs, 1);
  // The entry left the clock when it fired and nothing is running now, so Cancel returns false
  // without waiting.
  EXPECT_FALSE(clock.Cancel(id2));
}

TEST(FakeClock, CancelWaitsForARunningCallback) {
  FakeClock clock;
  std::atomic<bool> in_callback{false}, release{false}, finished{false};
  auto id = clock.Schedule(clock.Now(), [&] {
    in_callback = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  // Needs a thread of its own, because Advance runs the callback and that spins until `release`.
  // An advance of zero is enough: the deadline is the current time.
  std::thread advancer([&] { clock.Advance(Duration::zero()); });
  while (!in_callback) std::this_thread::yield();
  // The delay makes it likely that Cancel starts while the callback still spins. If Cancel comes
  // later, both expectations hold all the same.
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(5));
    release = true;
  });
  EXPECT_FALSE(clock.Cancel(id));
  EXPECT_TRUE(finished);  // Cancel returned only after the callback did
  advancer.join();
  releaser.join();
}

TEST(FakeClock, SleepEndsWhenAdvancedPastIt) {
  FakeClock clock;
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    clock.Sleep(seconds(15));
    done = true;
  });
  // Sleep computes its deadline from Now() in the sleeper's thread; an advance before that would
  // not count towards the 15 s.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(milliseconds(14999));
  EXPECT_FALSE(done);
  clock.Advance(milliseconds(1));
  sleeper.join();
  EXPECT_TRUE(done);
}

TEST(FakeClock, ManyWaitersWakeInStepWithTheClock) {
  FakeClock clock;
  constexpr int kWaiters = 16;
  const TimePoint t0 = clock.Now();
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 1; i <= kWaiters; ++i) {
    // `i` is captured by value because the loop changes it while the threads start.
    threads.emplace_back([&, i] {
      Mutex mu;
      CondVar cv;
      MutexLock lock(&mu);
      // Counted from `t0`, not from the thread's own start, so the order in which the threads run
      // does not matter.
      const TimePoint deadline = t0 + seconds(i);
      while (clock.WaitUntil(&cv, &mu, deadline)) {
      }
      EXPECT_GE(clock.Now(), deadline);
      woken.fetch_add(1);
    });
  }
  ASSERT_TRUE(clock.AwaitWaiters(kWaiters));
  for (int i = 1; i <= kWaiters; ++i) {
    // After the third step, for example, 16 - 3 = 13 waiters must be left.
    clock.Advance(seconds(1));
    // Exactly the waiters with deadline <= now are gone from the clock.
    while (clock.Waiters() != static_cast<size_t>(kWaiters - i)) std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, kWaiters);
}

TEST(FakeClock, AwaitWaitersGivesUpAfterItsRealTimeout) {
  FakeClock clock;
  EXPECT_FALSE(clock.AwaitWaiters(1, milliseconds(1)));
}

TEST(RealClock, ScheduledCallbackRunsAndCancelStopsOne) {
  Clock* clock = Clock::Real();
  std::atomic<int> runs{0};
  auto cancelled = clock->Schedule(clock->Now() + seconds(3600), [&] { runs += 100; });
  Mutex mu;
  CondVar cv;
  bool ran = false;
  // Due long before the one already pending, so Schedule has to wake the timer thread if it
  // already sleeps until the hour is up.
  clock->Schedule(clock->Now() + milliseconds(1), [&] {
    // Taking `mu` keeps the signal from falling between the test's check of `ran` and its wait.
    MutexLock lock(&mu);
    ran = true;
    cv.SignalAll();
  });
  {
    MutexLock lock(&mu);
    while (!ran) cv.Wait(&mu);
  }
  // The process-wide clock outlives this test and the callback refers to the local `runs`, so it
  // must not stay scheduled.
  EXPECT_TRUE(clock->Cancel(cancelled));
  EXPECT_EQ(runs, 0);
}

// The timer thread is woken only for a deadline before the one it sleeps until; one scheduled
// behind a cancelled one still runs (the thread wakes for the cancelled one and finds it gone).
TEST(RealClock, CallbackBehindACancelledOneRuns) {
  RealClock clock;
  std::atomic<int> runs{0};
  // Adds 100 where the other adds 1, so a run of the cancelled callback would show in the final
  // count.
  auto first = clock.Schedule(clock.Now() + milliseconds(20), [&] { runs += 100; });
  auto second = clock.Schedule(clock.Now() + milliseconds(40), [&] { runs++; });
  EXPECT_TRUE(clock.Cancel(first));
  Mutex mu;
  CondVar cv;
  MutexLock lock(&mu);
  const TimePoint give_up = clock.DeadlineAfter(seconds(10));
  // Nothing signals `cv`; each wait is just a pause of about 5 ms between looks at `runs`.
  while (runs.load() == 0 && clock.Now() < give_up) {
    (void)clock.WaitUntil(&cv, &mu, clock.DeadlineAfter(milliseconds(5)));
  }
  EXPECT_EQ(runs.load(), 1);
  // `runs` may read 1 while the callback is still returning; Cancel then waits for it to finish,
  // and the result is false either way.
  EXPECT_FALSE(clock.Cancel(second));
}

TEST(RealClock, WaitUntilReturnsFalseOncePassed) {
  Clock* clock = Clock::Real();
  Mutex mu;
  CondVar cv;
  MutexLock lock(&mu);
  const TimePoint deadline = clock->DeadlineAfter(milliseconds(2));
  while (clock->WaitUntil(&cv, &mu, deadline)) {
  }
  EXPECT_GE(clock->Now(), deadline);
}

TEST(Clock, DeadlineAfterSaturates) {
  FakeClock clock;
  // The fake clock starts well above zero, so adding the largest duration would overflow without
  // the clamp.
  EXPECT_EQ(clock.DeadlineAfter(Duration::max()), TimePoint::max());
  EXPECT_EQ(clock.DeadlineAfter(seconds(1)), clock.Now() + seconds(1));
}

}  // namespace
}  // namespace base
