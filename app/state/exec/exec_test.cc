/*
 * Exercises the executor, published values and coroutine tasks against a ManualExecutor, whose
 * queue moves only when a test drains it. Each executor test queues work or starts a coroutine,
 * runs the turns with RunUntilIdle or RunUntil, and compares what was recorded. The promise tests
 * need no executor, because completing the promise resumes the waiting chain directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/state/exec/executor.h"
#include "app/state/exec/published.h"
#include "app/state/exec/task.h"

namespace app::exec {
namespace {

// The callback that records 3 is posted while the first one runs, so it lands behind the one
// already queued, and RunUntilIdle counts it as well.
TEST(ManualExecutorTest, RunsTasksInPostOrderIncludingThoseTheyPost) {
  ManualExecutor main;
  std::vector<int> order;
  main.Post([&] {
    order.push_back(1);
    main.Post([&] { order.push_back(3); });
  });
  main.Post([&] { order.push_back(2); });
  EXPECT_EQ(order.size(), 0u);
  EXPECT_EQ(main.RunUntilIdle(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(PublishedTest, WritesOfOneTurnCoalesceIntoOneNotice) {
  ManualExecutor main;
  Published<int> f(main, 0);
  std::vector<int> seen;
  Subscription sub = f.Subscribe([&](const int& v) { seen.push_back(v); });
  struct Case {
    std::vector<std::vector<int>> turns;  // writes per turn
    std::vector<int> want;
  };
  const Case cases[] = {
      {{{1, 2, 3}}, {3}},
      {{{1}, {2}}, {1, 2}},
      {{{5, 5}}, {5}},  // the same value twice: one notice still
      {{{}}, {}},       // a turn that writes nothing sends nothing
  };
  for (const Case& c : cases) {
    // Only the record is cleared: f keeps its value from case to case, so the third case starts
    // from 2.
    seen.clear();
    for (const auto& writes : c.turns) {
      main.Post([&f, writes] {
        for (int w : writes) f.Set(w);
      });
    }
    main.RunUntilIdle();
    EXPECT_EQ(seen, c.want);
  }
  sub.Reset();
  main.Post([&] { f.Set(9); });
  main.RunUntilIdle();
  EXPECT_EQ(seen.size(), 0u) << "no notice after the subscription ended";
}

// The value is 1 only between the two Set calls of one turn, so the predicate has to be tested at
// each write and not on the coalesced final value 2.
TEST(PublishedTest, WaiterSeesAValueHeldOnlyInTheMiddleOfATurn) {
  ManualExecutor main;
  Published<int> f(main, 0);
  bool resumed = false;
  struct Run {
    // The coroutine frame holds these references, so both must outlive the detached task.
    static Task<void> Wait(Published<int>& f, bool& resumed) {
      co_await f.WaitFor([](const int& v) { return v == 1; });
      resumed = true;
    }
  };
  Run::Wait(f, resumed).Detach();
  main.Post([&] {
    f.Set(1);
    f.Set(2);
  });
  main.RunUntilIdle();
  EXPECT_TRUE(resumed);
  EXPECT_EQ(f.get(), 2);
}

Task<int> Add(Promise<int> a, int b) {
  int v = co_await a.task();
  co_return v + b;
}

// The caller finds "outer start" logged without awaiting anything: a task runs at once, up to its
// first unfinished await.
Task<std::string> Outer(Promise<int> a, std::vector<std::string>* log) {
  log->push_back("outer start");
  Task<int> sum = Add(a, 1);
  int v = co_await std::move(sum);
  log->push_back("outer end");
  co_return std::to_string(v);
}

TEST(TaskTest, SuspendsUntilTheSourceCompletesThenResumesTheChain) {
  Promise<int> p;
  std::vector<std::string> log;
  Task<std::string> t = Outer(p, &log);
  EXPECT_FALSE(t.done());
  EXPECT_EQ(log, (std::vector<std::string>{"outer start"}));
  // Add resumes with 41 and returns 41 + 1, then Outer turns 42 into text, all before Set returns.
  p.Set(41);
  ASSERT_TRUE(t.done());
  EXPECT_EQ(t.value(), "42");
  EXPECT_EQ(log.back(), "outer end");
  p.Set(1);  // a second completion is ignored
}

TEST(TaskTest, DetachedTaskRunsToTheEnd) {
  Promise<int> p;
  std::vector<std::string> log;
  Outer(p, &log).Detach();
  p.Set(1);
  EXPECT_EQ(log.back(), "outer end");
}

TEST(TaskTest, RunOffCompletesInATurnOfTheExecutor) {
  ManualExecutor main;
  Task<int> t = RunOff(main, "test work", [] { return 6 * 7; });
  // The result arrives as a turn of main, so main must be driven; the limit turns a hang into a
  // failure.
  ASSERT_TRUE(main.RunUntil([&] { return t.done(); }, std::chrono::seconds(10)));
  EXPECT_EQ(t.value(), 42);
}

TEST(TaskTest, YieldResumesAfterTheQueuedWork) {
  ManualExecutor main;
  std::vector<int> order;
  struct Run {
    static Task<void> Go(ManualExecutor& main, std::vector<int>& order) {
      order.push_back(1);
      co_await Yield{main};
      order.push_back(3);
    }
  };
  main.Post([&] {
    // Queued before Go starts, so the resumption that Yield posts falls behind it.
    main.Post([&] { order.push_back(2); });
    Run::Go(main, order).Detach();
  });
  main.RunUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace app::exec
