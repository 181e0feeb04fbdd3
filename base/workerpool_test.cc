/*
 * Exercises the pool with real threads: failure reporting, blocking on a full queue, group waiting
 * and shutdown. Jobs record what they did in locals captured by reference, and the tests read the
 * totals only after StopAndWait or a group's Wait has returned, so no job is still writing to
 * them.
 */
#include "base/workerpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(WorkerPool, RunsEveryJobOnItsWorkersAndReportsFailures) {
  std::atomic<int> ran{0};
  Mutex mu;
  std::vector<std::string> failures;
  std::set<std::string> names;
  {
    WorkerPool pool({.workers = 3,
                     .queue_capacity = 100,
                     .name = "migration worker",
                     .area = "vodu/migrate",
                     .on_failure = [&](const Error& e) {
                       // The callback runs on whichever worker ran the job, so up to three may get
                       // here at once.
                       MutexLock lock(&mu);
                       failures.push_back(e.message());
                     }});
    EXPECT_EQ(pool.workers(), 3u);
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(pool.Submit([&, i]() -> Status {
                        {
                          MutexLock lock(&mu);
                          names.insert(CurrentTaskName());
                        }
                        ++ran;
                        // Fails for i = 0, 10, 20, 30 and 40, the five failures expected below.
                        if (i % 10 == 0) return MakeError(ErrorKind::kIo, "job ", i, " failed");
                        return Ok();
                      })
                      .has_value());
    }
    pool.StopAndWait();
    EXPECT_FALSE(pool.Submit([] { return Ok(); }).has_value());
    EXPECT_FALSE(pool.TrySubmit([] { return Ok(); }));
  }
  EXPECT_EQ(ran, 50);
  EXPECT_EQ(failures.size(), 5u);
  for (const auto& n : names) EXPECT_EQ(n.rfind("migration worker ", 0), 0u) << n;
}

TEST(WorkerPool, SubmitWaitsAndTrySubmitFailsWhenTheQueueIsFull) {
  WorkerPool pool({.workers = 1, .queue_capacity = 2});
  Mutex mu;
  CondVar cv;
  bool release = false, started = false;
  auto blocker = [&]() -> Status {
    MutexLock lock(&mu);
    started = true;
    cv.SignalAll();
    while (!release) cv.Wait(&mu);
    return Ok();
  };
  ASSERT_TRUE(pool.Submit(blocker).has_value());
  {
    // Until the worker has taken the blocker, it may still occupy one of the two queue slots, and
    // the second TrySubmit below would be refused.
    MutexLock lock(&mu);
    while (!started) cv.Wait(&mu);  // the only worker is busy now
  }
  EXPECT_TRUE(pool.TrySubmit([] { return Ok(); }));
  EXPECT_TRUE(pool.TrySubmit([] { return Ok(); }));
  EXPECT_FALSE(pool.TrySubmit([] { return Ok(); }));  // queue of 2 is full
  EXPECT_EQ(pool.queued(), 2u);
  std::atomic<bool> submitted{false};
  std::thread late([&] {
    EXPECT_TRUE(pool.Submit([] { return Ok(); }).has_value());
    submitted = true;
  });
  // However late the thread starts, submitted stays false, as no slot frees before release is set.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(submitted);  // blocked behind the full queue
  {
    MutexLock lock(&mu);
    release = true;
    cv.SignalAll();
  }
  // The late job gets a slot only once the worker has left the blocker, so mu and cv are no longer
  // in use when they are destroyed ahead of the pool.
  late.join();
  EXPECT_TRUE(submitted);
}

TEST(WorkerPool, GroupWaitSeesAllItsJobsAndTheFirstError) {
  WorkerPool pool({.workers = 4, .queue_capacity = 100});
  auto group = pool.NewGroup();
  std::atomic<int> done{0};
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(group
                    .Submit([&, i]() -> Status {
                      std::this_thread::sleep_for(std::chrono::microseconds(100));
                      ++done;
                      // Only this job fails, so the group's first error is the same in whatever
                      // order the workers finish.
                      if (i == 7) return Error(ErrorKind::kIo, "copy image: broken pipe");
                      return Ok();
                    })
                    .has_value());
  }
  Status st = group.Wait();
  EXPECT_EQ(done, 40);  // Wait returned only after all of them
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "copy image: broken pipe");
  // With no jobs the pending count is already 0, so Wait returns at once.
  auto empty = pool.NewGroup();
  EXPECT_TRUE(empty.Wait().has_value());
}

TEST(WorkerPool, StopRunsWhatIsQueuedThenRefusesJobs) {
  std::atomic<int> ran{0};
  WorkerPool pool({.workers = 2, .queue_capacity = 10});
  // Ten jobs fit the queue even if no worker has taken one yet, so TrySubmit cannot be refused
  // here.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&]() -> Status {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ++ran;
      return Ok();
    }));
  }
  pool.StopAndWait();
  pool.StopAndWait();  // idempotent
  EXPECT_EQ(ran, 10);
  auto group = pool.NewGroup();
  // The count goes up to 1 and back to 0 on refusal; otherwise the Wait below would block forever.
  auto st = group.Submit([] { return Ok(); });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kErrPoolStopped));
  EXPECT_TRUE(group.Wait().has_value());  // the refused job is not pending
}

}  // namespace
}  // namespace base
