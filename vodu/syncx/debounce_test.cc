/*
 * Checks when and how often the two debouncers run their function, mostly on a fake clock that the
 * tests move by hand. Runs happen on other tasks, so each run sends its fake time through a queue
 * and the test waits for it in real time. The last two tests use plain counters to check that runs
 * do not overlap and that destruction ends them.
 */
#include "vodu/syncx/debounce.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/queue.h"
#include "gtest/gtest.h"

namespace vodu::syncx {
namespace {

using std::chrono::milliseconds;

// Records, for each run of the debounced function, the fake time (ms since start) it ran at.
class Runs {
 public:
  explicit Runs(base::FakeClock* clock) : clock_(clock), start_(clock->Now()) {}
  std::function<void()> Fn() {
    return [this] {
      auto ms = std::chrono::duration_cast<milliseconds>(clock_->Now() - start_).count();
      (void)runs_.Send(ms);
    };
  }
  // The next run's time, waiting up to 5 s of real time.
  std::optional<int64_t> Next() {
    auto r = runs_.ReceiveFor(std::chrono::seconds(5));
    return r ? std::optional<int64_t>(*r) : std::nullopt;
  }
  // True when no run arrives within a short real-time wait.
  bool NoneNow() { return !runs_.ReceiveFor(milliseconds(50)).ok(); }

 private:
  base::FakeClock* clock_;
  base::TimePoint start_;
  base::Queue<int64_t> runs_{64};  // real clock: waits are in real time
};

// Polls for up to 500 x 2 ms, about one second, because the window is closed on the timer's task
// and not by the test's own thread. A failed ASSERT leaves only this helper; the calling test goes
// on.
void AwaitWindowClosed(const LeadingFuncDebounce& d) {
  for (int i = 0; i < 500 && d.WindowOpenForTesting(); ++i) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  ASSERT_FALSE(d.WindowOpenForTesting());
}

TEST(LeadingFuncDebounceTest, BurstRunsAtOnceAndOnceAtWindowEnd) {
  base::FakeClock clock;
  // Declared before the debouncer and so destroyed after it: the function from Fn points into this
  // object and must not outlive it.
  Runs runs(&clock);
  LeadingFuncDebounce d(milliseconds(100), runs.Fn(), &clock);
  d.Trigger();
  // The leading run reads the clock on its own task, so it must be received before the clock
  // moves; otherwise it could record 10 instead of 0.
  EXPECT_EQ(runs.Next(), 0);
  clock.Advance(milliseconds(10));
  d.Trigger();
  clock.Advance(milliseconds(40));
  d.Trigger();
  EXPECT_TRUE(runs.NoneNow()) << "triggers inside the window must wait for its end";
  // 10 + 40 + 50 = 100 ms: the window counts from the first trigger, and the later ones do not
  // extend it.
  clock.Advance(milliseconds(50));
  EXPECT_EQ(runs.Next(), 100);
  AwaitWindowClosed(d);
  EXPECT_TRUE(runs.NoneNow()) << "the trailing run opens no new window";
}

TEST(LeadingFuncDebounceTest, TriggersOutsideTheWindowRunAtOnce) {
  base::FakeClock clock;
  Runs runs(&clock);
  LeadingFuncDebounce d(milliseconds(100), runs.Fn(), &clock);
  d.Trigger();
  EXPECT_EQ(runs.Next(), 0);
  clock.Advance(milliseconds(100));
  AwaitWindowClosed(d);
  EXPECT_TRUE(runs.NoneNow()) << "a single trigger runs once; its window's end runs nothing";
  // The window ended at 100 ms, so this trigger at 150 ms is a leading one again.
  clock.Advance(milliseconds(50));
  d.Trigger();
  EXPECT_EQ(runs.Next(), 150);
}

TEST(LeadingFuncDebounceTest, CallNowLeavesTheWindowAlone) {
  base::FakeClock clock;
  Runs runs(&clock);
  LeadingFuncDebounce d(milliseconds(250), runs.Fn(), &clock);
  d.CallNow();
  EXPECT_EQ(runs.Next(), 0);
  EXPECT_FALSE(d.WindowOpenForTesting());
  // Had CallNow opened a window, this trigger would only be marked pending and no run would arrive
  // at 0.
  d.Trigger();
  EXPECT_EQ(runs.Next(), 0);
}

TEST(FuncDebounceTest, RunsOnceAfterTheLastCall) {
  base::FakeClock clock;
  Runs runs(&clock);
  FuncDebounce d(milliseconds(100), runs.Fn(), &clock);
  d.Call();
  clock.Advance(milliseconds(50));
  d.Call();
  clock.Advance(milliseconds(70));
  d.Call();  // at 120 ms
  // The last call at 120 ms moved the due time to 220 ms, so this stops one millisecond short.
  clock.Advance(milliseconds(99));
  EXPECT_TRUE(runs.NoneNow()) << "at 219 ms";
  clock.Advance(milliseconds(1));
  EXPECT_EQ(runs.Next(), 220);
  clock.Advance(milliseconds(500));
  EXPECT_TRUE(runs.NoneNow()) << "exactly one run per series";
}

TEST(FuncDebounceTest, CancelStopsThePendingRun) {
  base::FakeClock clock;
  Runs runs(&clock);
  FuncDebounce d(milliseconds(100), runs.Fn(), &clock);
  d.Call();
  clock.Advance(milliseconds(50));
  d.Call();
  clock.Advance(milliseconds(70));
  d.Call();
  clock.Advance(milliseconds(30));  // 150 ms
  // Without this the run would come at 220 ms, 100 ms after the call at 120 ms.
  d.Cancel();
  clock.Advance(milliseconds(500));
  EXPECT_TRUE(runs.NoneNow());
}

// Runs of one debouncer never overlap, however they are started.
TEST(DebounceTest, RunsNeverOverlap) {
  std::atomic<int> active{0}, max_active{0}, count{0};
  auto fn = [&] {
    int now = ++active;
    int prev = max_active.load();
    // Raises the maximum to now. A failed exchange reloads prev, so the loop ends once another
    // thread has stored a value at least as high.
    while (now > prev && !max_active.compare_exchange_weak(prev, now)) {
    }
    std::this_thread::sleep_for(milliseconds(20));
    --active;
    ++count;
  };
  {
    LeadingFuncDebounce d(milliseconds(1), fn);
    for (int i = 0; i < 4; ++i) d.CallNow();
    // Four runs of 20 ms in sequence need about 80 ms. The wait comes before destruction because
    // closing drops runs that have not started, which would leave count below 4.
    for (int i = 0; i < 200 && count < 4; ++i) std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(count.load(), 4);
  EXPECT_EQ(max_active.load(), 1);
}

// After destruction the function never runs, even when its timer comes due later.
TEST(DebounceTest, DestroyedDebouncerNeverRuns) {
  base::FakeClock clock;
  std::atomic<int> count{0};
  {
    FuncDebounce d(
        milliseconds(100), [&] { ++count; }, &clock);
    d.Call();
  }
  {
    LeadingFuncDebounce d(
        milliseconds(100), [&] { ++count; }, &clock);
    d.Trigger();
    d.Trigger();  // pending for the window's end
    // Lets the leading run finish counting first, as destruction could otherwise refuse it and
    // leave count at 0.
    for (int i = 0; i < 500 && count < 1; ++i) std::this_thread::sleep_for(milliseconds(2));
  }
  clock.Advance(milliseconds(1000));
  // Gives a run wrongly started by the advance real time to show up in count.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(count.load(), 1) << "only the leading run of the second debouncer";
}

}  // namespace
}  // namespace vodu::syncx
