/*
 * Pins down the ordering, threading and lifetime rules of the execution helpers. Tests on a
 * ManualExecutor queue work and then run it by hand, which fixes the order. Tests with a real
 * worker hold it on a promise until the test opens it, and use Probe to learn whether and on which
 * thread a value was freed. Timed waits pass through Scaled and only limit how long a failing test
 * hangs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/exec/executor.h"
#include "app/shell/exec/latestworker.h"
#include "app/shell/exec/published.h"
#include "app/shell/exec/reclaimer.h"
#include "app/shell/exec/sharedlist.h"
#include "app/shell/exec/task.h"
#include "tests/support/wait.h"

namespace app::exec {
namespace {

using tests::support::Scaled;

// The nested post lands behind the task already queued, so 3 comes after 2, and RunUntilIdle
// counts it too: three tasks, though only two were queued at the start.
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
  // All cases share one Published, so the value carries over from case to case; the last one
  // starts at 5 and still expects silence.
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
    seen.clear();
    for (const auto& writes : c.turns) {
      // One Post makes one turn, so all the writes of an inner list fall into the same turn.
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
  // The last case left seen empty, so a size of 0 shows that the write of 9 reached nobody.
  EXPECT_EQ(seen.size(), 0u) << "no notice after the subscription ended";
}

// The value is 1 only between two writes of one turn. A waiter that looked just at the coalesced
// notice would find 2 and stay suspended.
TEST(PublishedTest, WaiterSeesAValueHeldOnlyInTheMiddleOfATurn) {
  ManualExecutor main;
  Published<int> f(main, 0);
  bool resumed = false;
  struct Run {
    // A static function with parameters, not a capturing lambda: the coroutine frame holds its
    // parameters, whereas captures would die with the lambda object.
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

// Takes the Promise by value; copies share one completion, so Set on the test's own p resumes this
// coroutine.
Task<int> Add(Promise<int> a, int b) {
  int v = co_await a.task();
  co_return v + b;
}

// Runs at once up to its first co_await that has to wait. The log is held by pointer and must
// outlive the task, detached or not.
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
  // No executor is involved: Set resumes Add, which returns 41 + 1, and that resumes Outer, so the
  // whole chain has ended by the time Set returns.
  p.Set(41);
  ASSERT_TRUE(t.done());
  EXPECT_EQ(t.value(), "42");
  EXPECT_EQ(log.back(), "outer end");
  p.Set(1);  // a second completion is ignored
}

TEST(TaskTest, DetachedTaskRunsToTheEnd) {
  Promise<int> p;
  std::vector<std::string> log;
  // After Detach no Task is left to ask, so the log is the only evidence that the coroutine
  // reached its end.
  Outer(p, &log).Detach();
  p.Set(1);
  EXPECT_EQ(log.back(), "outer end");
}

TEST(TaskTest, RunOffCompletesInATurnOfTheExecutor) {
  ManualExecutor main;
  Task<int> t = RunOff(main, "test work", [] { return 6 * 7; });
  // The result is delivered in a turn of main, so the test has to keep running main until then.
  ASSERT_TRUE(main.RunUntil([&] { return t.done(); }, Scaled(std::chrono::seconds(10))));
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
    // Queued before Go starts, so that the work is already waiting when Go yields; 2 must then
    // come before 3.
    main.Post([&] { order.push_back(2); });
    Run::Go(main, order).Detach();
  });
  main.RunUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(PublishedTest, ExchangeHandsBackTheOldValueAndNotifiesOnce) {
  ManualExecutor main;
  Published<std::vector<int>> f(main, {1, 2});
  int notices = 0;
  Subscription sub = f.Subscribe([&](const std::vector<int>& v) {
    notices++;
    EXPECT_EQ(v, (std::vector<int>{3}));
  });
  main.Post([&] {
    // The old value comes back to the caller at once, while the subscriber is told later and sees
    // only the new one.
    std::vector<int> old = f.Exchange({3});
    EXPECT_EQ(old, (std::vector<int>{1, 2}));
  });
  main.RunUntilIdle();
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(f.get(), (std::vector<int>{3}));
}

// Records the thread it was destroyed on; may tell that its destructor began, and block in it.
struct Probe {
  // Shared, so that a test can read it after the probe is gone. A default thread id means that the
  // value has not been destroyed yet.
  std::shared_ptr<std::atomic<std::thread::id>> where =
      std::make_shared<std::atomic<std::thread::id>>();
  // When set, the destructor blocks until this is ready, which keeps the freeing thread busy as
  // long as the test wants.
  std::shared_future<void> gate;
  std::shared_ptr<std::promise<void>> entered;
  // Cleared in a moved-from probe. Otherwise the empty shell left on the test's thread would
  // record that thread, or block on the gate there.
  bool owner = true;
  Probe() = default;
  Probe(Probe&& o) noexcept : where(o.where), gate(o.gate), entered(o.entered) { o.owner = false; }
  ~Probe() {
    if (!owner) return;
    // Signals before waiting on the gate, so a test can be sure that the thread is inside the
    // destructor and held there.
    if (entered) entered->set_value();
    if (gate.valid()) gate.wait();
    where->store(std::this_thread::get_id());
  }
};

TEST(ReclaimerTest, FreesOnItsOwnTaskAndInlineWhenFull) {
  Reclaimer r;
  std::promise<void> open;
  // The first value blocks the task in its destructor.
  Probe blocker;
  blocker.gate = open.get_future().share();
  blocker.entered = std::make_shared<std::promise<void>>();
  std::future<void> entered = blocker.entered->get_future();
  auto blocker_where = blocker.where;
  r.Drop(std::move(blocker));
  // Without this wait the blocker might still be in the queue and take one of its kMaxPending
  // places, and the fill below would overflow by one.
  ASSERT_EQ(entered.wait_for(Scaled(std::chrono::seconds(10))), std::future_status::ready);
  // kMaxPending more fill the queue; the next one is freed here, on this thread.
  std::vector<std::shared_ptr<std::atomic<std::thread::id>>> queued;
  for (size_t i = 0; i < Reclaimer::kMaxPending; i++) {
    Probe p;
    queued.push_back(p.where);
    r.Drop(std::move(p));
  }
  EXPECT_EQ(r.freedInline(), 0u);
  Probe extra;
  auto extra_where = extra.where;
  // The queue is full and its task is blocked, so Drop has to destroy this value before it
  // returns.
  r.Drop(std::move(extra));
  EXPECT_EQ(r.freedInline(), 1u);
  EXPECT_EQ(extra_where->load(), std::this_thread::get_id());
  for (auto& w : queued) EXPECT_EQ(w->load(), std::thread::id());  // still waiting
  open.set_value();
  r.Drain();
  // The blocker and the queued values; the one freed inline is counted by freedInline alone.
  EXPECT_EQ(r.freed(), 1 + Reclaimer::kMaxPending);
  EXPECT_NE(blocker_where->load(), std::thread::id());
  EXPECT_NE(blocker_where->load(), std::this_thread::get_id());
  for (auto& w : queued) {
    EXPECT_NE(w->load(), std::thread::id());
    EXPECT_NE(w->load(), std::this_thread::get_id());
  }
}

// There is no Drain here: leaving the block must itself free all five values, on whichever thread.
TEST(ReclaimerTest, DestructorFreesWhatIsQueued) {
  std::vector<std::shared_ptr<std::atomic<std::thread::id>>> seen;
  {
    Reclaimer r;
    for (int i = 0; i < 5; i++) {
      Probe p;
      seen.push_back(p.where);
      r.Drop(std::move(p));
    }
  }
  for (auto& w : seen) EXPECT_NE(w->load(), std::thread::id());
}

TEST(LatestWorkerTest, AJobPostedWhileAnotherWaitsReplacesIt) {
  LatestWorker w("test build", "app/shell/exec");
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::promise<void> started;
  std::vector<int> ran;  // written by the worker only, read after Drain
  // The gate is captured by value and the rest by reference, so the locals have to live until
  // Drain has returned.
  w.Post([&, gate] {
    started.set_value();
    gate.wait();
    ran.push_back(1);
  });
  // Makes sure that the first job is running and no longer waiting; otherwise the next Post would
  // replace it.
  ASSERT_EQ(started.get_future().wait_for(Scaled(std::chrono::seconds(10))),
            std::future_status::ready);
  // While the first runs, three more come: only the newest of them runs, after it.
  Probe second, third;
  auto secondWhere = second.where;
  auto thirdWhere = third.where;
  // Probe can only be moved, so a shared_ptr holds it and keeps the lambda copyable.
  w.Post([&, p = std::make_shared<Probe>(std::move(second))] { ran.push_back(2); });
  w.Post([&, p = std::make_shared<Probe>(std::move(third))] { ran.push_back(3); });
  w.Post([&] { ran.push_back(4); });
  // The third job replaced the second and the fourth replaced the third: two replaced, and the
  // fourth is left waiting.
  EXPECT_EQ(w.superseded(), 2u);
  // What the replaced jobs held is not freed on the poster's thread.
  EXPECT_EQ(secondWhere->load(), std::thread::id());
  EXPECT_EQ(thirdWhere->load(), std::thread::id());
  open.set_value();
  w.Drain();
  EXPECT_EQ(ran, (std::vector<int>{1, 4}));
  EXPECT_EQ(w.ran(), 2u);
  // The jobs never ran, yet what they held has been freed by now, and not on the thread that
  // posted them.
  for (const auto& where : {secondWhere, thirdWhere}) {
    EXPECT_NE(where->load(), std::thread::id());
    EXPECT_NE(where->load(), std::this_thread::get_id());
  }
}

TEST(LatestWorkerTest, DiscardFreesOnTheWorkerWithoutReplacingAJob) {
  LatestWorker w("test build", "app/shell/exec");
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::promise<void> started;
  std::atomic<int> ran{0};
  w.Post([&ran, &started, gate] {
    started.set_value();
    gate.wait();
    ran++;
  });
  ASSERT_EQ(started.get_future().wait_for(Scaled(std::chrono::seconds(10))),
            std::future_status::ready);
  w.Post([&ran] { ran++; });  // waits behind the first
  Probe p;
  auto where = p.where;
  // Handed over while a job runs and another waits, the moment when a second Post would have
  // replaced the waiting one.
  w.Discard(std::make_shared<const Probe>(std::move(p)));
  // A null pointer is accepted and changes nothing that the test checks.
  w.Discard(nullptr);
  EXPECT_EQ(w.superseded(), 0u);
  open.set_value();
  w.Drain();
  EXPECT_EQ(ran.load(), 2) << "a discard is not a job: the waiting job still ran";
  EXPECT_NE(where->load(), std::thread::id());
  EXPECT_NE(where->load(), std::this_thread::get_id());
}

TEST(LatestWorkerTest, DestructorDropsTheWaitingJobAndJoins) {
  std::atomic<int> ran{0};
  std::promise<void> started;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  {
    LatestWorker w("test build", "app/shell/exec");
    w.Post([&, gate] {
      started.set_value();
      gate.wait();
      ran++;
    });
    ASSERT_EQ(started.get_future().wait_for(Scaled(std::chrono::seconds(10))),
              std::future_status::ready);
    // The running job ends only once the waiting one is dropped: the destructor drops it, then
    // waits for the running one.
    std::shared_ptr<void> opener(nullptr, [&open](void*) { open.set_value(); });
    // The deleter of opener runs even though its pointer is null, once the last copy goes. The
    // local copy goes first, being declared after w, which leaves the job's copy to open the gate.
    // A destructor that joined before dropping the waiting job would hang here.
    w.Post([&ran, opener] { ran += 10; });
  }
  // 11 would mean that the waiting job ran as well.
  EXPECT_EQ(ran.load(), 1);
}

TEST(SharedListTest, ReadsLikeTheOptionalAndSharesItsList) {
  SharedList<int> none;
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(none.get().has_value());
  EXPECT_EQ(none.share(), nullptr);
  SharedList<int> list = std::vector<int>{3, 1, 2};
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0], 3);
  const std::optional<std::vector<int>>& asOptional = list;
  EXPECT_EQ(asOptional, (std::optional<std::vector<int>>{{3, 1, 2}}));
  // A share outlives the value it came from, and points at the same rows.
  std::shared_ptr<const std::vector<int>> keep = list.share();
  // The same address, so share hands out the list itself and not a copy of it.
  EXPECT_EQ(keep.get(), &*list);
  list = std::nullopt;
  EXPECT_FALSE(list);
  EXPECT_EQ(*keep, (std::vector<int>{3, 1, 2}));
  // Points at one element but owns the whole vector, so the row stays valid after keep, the last
  // other owner, is reset.
  std::shared_ptr<const int> row(keep, &(*keep)[1]);
  keep.reset();
  EXPECT_EQ(*row, 1);
  // Equal by rows, whether shared or not; an absent list equals only an absent one.
  EXPECT_EQ(SharedList<int>(std::vector<int>{1}), SharedList<int>(std::vector<int>{1}));
  EXPECT_NE(SharedList<int>(std::vector<int>{1}), SharedList<int>(std::vector<int>{2}));
  // A list that is present but empty is not the same as no list.
  EXPECT_NE(SharedList<int>(std::vector<int>{}), SharedList<int>());
  EXPECT_EQ(SharedList<int>(std::optional<std::vector<int>>()), SharedList<int>());
}

}  // namespace
}  // namespace app::exec
