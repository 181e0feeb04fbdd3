/*
 * Checks mutual exclusion, wake-ups, deadlines and shared locking, mostly by letting real threads
 * compete for one lock. Results are read after the threads are joined or while a held lock still
 * keeps them out. Time is real here, so a missed wake-up shows as a hang.
 */
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace base {
namespace {

struct Counter {
  Mutex mu;
  CondVar cv;
  long value TAMS_GUARDED_BY(mu) = 0;
};

TEST(Mutex, SerialisesIncrementsFromManyThreads) {
  Counter c;
  constexpr int kThreads = 8, kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        MutexLock lock(&c.mu);
        ++c.value;
      }
    });
  }
  for (auto& t : threads) t.join();
  MutexLock lock(&c.mu);
  // 8 * 20000 = 160000; an increment lost to overlapping threads would leave the total lower.
  EXPECT_EQ(c.value, long{kThreads} * kPerThread);
}

TEST(Mutex, TryLockFailsWhileHeldElsewhere) {
  Mutex mu;
  MutexLock lock(&mu);
  bool got = true;  // set to false when TryLock fails
  std::thread([&] {
    if (mu.TryLock()) {
      mu.Unlock();
    } else {
      got = false;
    }
  }).join();
  EXPECT_FALSE(got);
}

TEST(CondVar, WakesWaiterWhenPredicateChanges) {
  Counter c;
  // The waiter may start after value has reached 3; it then skips Wait and needs no signal.
  std::thread waiter([&] {
    MutexLock lock(&c.mu);
    while (c.value < 3) c.cv.Wait(&c.mu);
  });
  for (int i = 0; i < 3; ++i) {
    MutexLock lock(&c.mu);
    ++c.value;
    c.cv.SignalAll();
  }
  waiter.join();
}

TEST(CondVar, WaitUntilReturnsFalseAtDeadline) {
  Counter c;
  MutexLock lock(&c.mu);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
  // A true return means a wake-up before the deadline, so the loop waits again.
  while (c.cv.WaitUntil(&c.mu, deadline)) {
  }
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
}

TEST(SharedMutex, ReadersShareAndWriterExcludes) {
  SharedMutex mu;
  std::atomic<int> readers_inside{0};
  std::atomic<bool> writer_inside{false};
  // Declared outside the block because the join must follow the release of the reader lock;
  // joining inside would wait forever.
  std::thread writer;
  {
    ReaderMutexLock first(&mu);
    // A second reader gets in while the first holds the lock.
    std::thread([&] {
      ReaderMutexLock second(&mu);
      readers_inside++;
    }).join();
    EXPECT_EQ(readers_inside.load(), 1);
    // A writer waits for the reader to leave.
    writer = std::thread([&] {
      WriterMutexLock w(&mu);
      writer_inside = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(writer_inside.load());
  }
  writer.join();
  EXPECT_TRUE(writer_inside.load());
}

}  // namespace
}  // namespace base
