#include "pkg/tcpip/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "pkg/sync/mutex.h"
#include "tests/support/wait.h"

namespace pkg::tcpip {
namespace {

using namespace std::chrono_literals;
using tests::support::Eventually;

TEST(MonotonicTimeTest, SaturatesAndCompares) {
  MonotonicTime t = MonotonicTime::FromNanoseconds(5);
  EXPECT_FALSE(t.Before(t));
  EXPECT_FALSE(t.After(t));
  EXPECT_TRUE(t.Before(t.Add(1ns)));
  EXPECT_EQ(MonotonicTime::Max().Sub(MonotonicTime::Min()), Duration::max());
  EXPECT_EQ(MonotonicTime::Min().Sub(MonotonicTime::Max()), Duration::min());
  EXPECT_EQ(MonotonicTime::Max().Add(1s), MonotonicTime::Max());
  EXPECT_EQ(MonotonicTime::Min().Add(-1s), MonotonicTime::Min());
  EXPECT_EQ(t.Add(10ns).Sub(t), 10ns);
  EXPECT_EQ(t.String(), "5");
}

TEST(StdClockTest, MonotonicStartsNearZeroAndNeverDecreases) {
  StdClock c;
  MonotonicTime first = c.NowMonotonic();
  EXPECT_LT(first.Nanoseconds(), Duration(1s).count());
  MonotonicTime prev = first;
  for (int i = 0; i < 1000; i++) {
    MonotonicTime now = c.NowMonotonic();
    EXPECT_FALSE(now.Before(prev));
    prev = now;
  }
}

TEST(TimerServiceTest, FiresStopsAndResets) {
  TimerService service(2);
  std::atomic<int> fired{0};
  auto t = service.AfterFunc(2ms, [&] { fired++; });
  ASSERT_TRUE(Eventually([&] { return fired.load() == 1; }));
  EXPECT_FALSE(t->Stop());  // already fired
  t->Reset(1ms);            // a fired timer re-arms
  ASSERT_TRUE(Eventually([&] { return fired.load() == 2; }));

  auto stopped = service.AfterFunc(50ms, [&] { fired += 100; });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  stopped->Reset(1ms);  // a stopped timer re-arms
  ASSERT_TRUE(Eventually([&] { return fired.load() == 102; }));

  // A dropped handle still fires.
  service.AfterFunc(1ms, [&] { fired += 1000; });
  ASSERT_TRUE(Eventually([&] { return fired.load() == 1102; }));
  EXPECT_EQ(service.PendingForTesting(), 0u);
}

// Actions run off the timekeeping thread: one action blocked on a lock does not hold up others.
TEST(TimerServiceTest, BlockedActionDoesNotDelayOthers) {
  TimerService service(2);
  sync::Mutex mu;
  mu.Lock();
  std::atomic<bool> blocked_ran{false}, other_ran{false};
  auto a = service.AfterFunc(1ms, [&] {
    mu.Lock();
    blocked_ran = true;
    mu.Unlock();
  });
  auto b = service.AfterFunc(5ms, [&] { other_ran = true; });
  // EXPECT, not ASSERT: the lock must be let go on failure too.
  EXPECT_TRUE(Eventually([&] { return other_ran.load(); }));
  EXPECT_FALSE(blocked_ran.load());
  mu.Unlock();
  ASSERT_TRUE(Eventually([&] { return blocked_ran.load(); }));
}

// The keeper is woken only for a deadline before the one it sleeps until: a timer armed behind
// a stopped one, and one armed before a far one, each still fire on time.
TEST(TimerServiceTest, TimersArmedWhileTheKeeperSleepsFireOnTime) {
  TimerService service(1);
  std::atomic<int> fired{0};
  auto far = service.AfterFunc(Duration(std::chrono::hours(1)), [&] { fired += 100; });
  auto near = service.AfterFunc(2ms, [&] { fired++; });
  ASSERT_TRUE(Eventually([&] { return fired.load() == 1; }));
  // The keeper now sleeps until the far one: move it close.
  far->Reset(3ms);
  ASSERT_TRUE(Eventually([&] { return fired.load() == 101; }));
  // Behind a stopped timer the keeper still sleeps for: it wakes once for nothing, then fires
  // the later one.
  auto stopped = service.AfterFunc(20ms, [&] { fired += 1000; });
  std::this_thread::sleep_for(2ms);
  auto later = service.AfterFunc(40ms, [&] { fired += 10; });
  EXPECT_TRUE(stopped->Stop());
  ASSERT_TRUE(Eventually([&] { return fired.load() == 111; }));
  EXPECT_EQ(service.PendingForTesting(), 0u);
}

TEST(TimerServiceTest, ManyTimersFireInOrderOfDeadline) {
  TimerService service(1);
  sync::Mutex mu;
  std::vector<int> order;
  std::vector<std::shared_ptr<Timer>> timers;
  for (int i = 9; i >= 0; i--) {
    timers.push_back(service.AfterFunc(Duration(std::chrono::milliseconds(2 * i + 1)), [&, i] {
      std::lock_guard l(mu);
      order.push_back(i);
    }));
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return order.size() == 10;
  }));
  std::lock_guard l(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(FakeClockTest, LongTimersInMilliseconds) {
  FakeClock clock;
  std::vector<std::pair<int, int64_t>> fired;  // (id, time of firing)
  auto t60 = clock.AfterFunc(60s, [&] {
    fired.push_back({60, clock.NowMonotonic().Nanoseconds()});
  });
  auto t127 = clock.AfterFunc(127s, [&] {
    fired.push_back({127, clock.NowMonotonic().Nanoseconds()});
  });
  clock.Advance(59s);
  EXPECT_TRUE(fired.empty());
  clock.Advance(1s);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0], (std::pair<int, int64_t>{60, Duration(60s).count()}));
  clock.Advance(67s - 1ns);
  EXPECT_EQ(fired.size(), 1u);
  clock.Advance(1ns);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[1], (std::pair<int, int64_t>{127, Duration(127s).count()}));
  EXPECT_EQ(clock.NowMonotonic().Nanoseconds(), Duration(127s).count());
  EXPECT_EQ(clock.Now() - clock.Now(), WallTime::duration(0));
}

TEST(FakeClockTest, ActionsScheduleFurtherTimersWithinOneAdvance) {
  FakeClock clock;
  std::vector<int64_t> at;
  std::shared_ptr<Timer> t;
  int remaining = 3;
  std::function<void()> tick = [&] {
    at.push_back(clock.NowMonotonic().Nanoseconds());
    if (--remaining > 0) t->Reset(1s);
  };
  t = clock.AfterFunc(1s, tick);
  clock.Advance(10s);
  EXPECT_EQ(at, (std::vector<int64_t>{1000000000, 2000000000, 3000000000}));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // Ties fire in scheduling order; Stop prevents a pending firing only once.
  std::vector<int> order;
  auto a = clock.AfterFunc(5s, [&] { order.push_back(1); });
  auto b = clock.AfterFunc(5s, [&] { order.push_back(2); });
  auto c = clock.AfterFunc(5s, [&] { order.push_back(3); });
  EXPECT_TRUE(b->Stop());
  EXPECT_FALSE(b->Stop());
  clock.Advance(5s);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST(JobTest, CancelThenScheduleWhileEarlierFiringWaits) {
  FakeClock clock;
  sync::Mutex mu;
  int runs = 0;
  Job job(&clock, &mu, [&] { runs++; });
  mu.Lock();
  job.Schedule(10ms);
  mu.Unlock();

  mu.Lock();
  std::thread advancer([&] { clock.Advance(10ms); });                   // the action waits for mu
  EXPECT_TRUE(Eventually([&] { return clock.PendingTimers() == 0; }));  // and then unlock
  job.Cancel();
  job.Schedule(1ms);
  mu.Unlock();
  advancer.join();
  EXPECT_EQ(runs, 0);  // the earlier action returned without running fn
  clock.Advance(1ms);
  EXPECT_EQ(runs, 1);
  clock.Advance(1s);
  EXPECT_EQ(runs, 1);
}

TEST(JobTest, CancelOfIdleJobAndRescheduleAfterFiring) {
  FakeClock clock;
  sync::Mutex mu;
  int runs = 0;
  Job job(&clock, &mu, [&] { runs++; });
  mu.Lock();
  job.Cancel();  // never scheduled: nothing happens
  job.Schedule(1s);
  mu.Unlock();
  clock.Advance(1s);
  EXPECT_EQ(runs, 1);
  mu.Lock();
  job.Schedule(2s);  // a fired job arms again
  mu.Unlock();
  clock.Advance(2s);
  EXPECT_EQ(runs, 2);
  mu.Lock();
  job.Schedule(1s);
  job.Cancel();
  mu.Unlock();
  clock.Advance(5s);
  EXPECT_EQ(runs, 2);
}

// Real threads: firings of earlier schedulings reach the lock while the owner cancels and
// reschedules under one hold of it; all of them must return without running, and only the last
// scheduling runs. Run under TSan in the sanitizer build.
TEST(JobTest, CancelRescheduleStress) {
  TimerService service(4);
  StdClock clock(&service);
  sync::Mutex mu;
  int runs = 0;  // guarded by mu
  Job job(&clock, &mu, [&] { runs++; });
  for (int round = 0; round < 20; round++) {
    {
      std::lock_guard l(mu);
      for (int i = 0; i < 50; i++) {
        job.Cancel();
        job.Schedule(Duration(std::chrono::microseconds(i % 3)));
        if (i % 10 == 0) std::this_thread::sleep_for(200us);  // let firings queue on mu
      }
    }
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard l(mu);
      return runs >= round + 1;
    }));
    std::this_thread::sleep_for(2ms);
    std::lock_guard l(mu);
    ASSERT_EQ(runs, round + 1);  // every cancelled scheduling was a no-op
  }
  std::lock_guard l(mu);
  job.Cancel();
}

}  // namespace
}  // namespace pkg::tcpip
