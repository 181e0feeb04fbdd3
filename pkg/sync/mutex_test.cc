#include "pkg/sync/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace pkg::sync {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `cond` holds; the tests use it to reach a state another thread makes.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 20000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(100us);
  }
  return false;
}

template <class M>
void MutualExclusionStress() {
  M mu;
  int64_t counter = 0;  // plain: TSan reports any access outside the lock
  constexpr int kThreads = 8, kIters = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIters; i++) {
        std::lock_guard l(mu);
        counter++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kIters);
}

TEST(MutexTest, MutualExclusion) {
  MutualExclusionStress<Mutex>();
  MutualExclusionStress<CrossTaskMutex>();
}

TEST(MutexTest, TryLock) {
  Mutex mu;
  EXPECT_TRUE(mu.TryLock());
  EXPECT_FALSE(mu.TryLock());  // held: false without blocking
  std::thread([&] { EXPECT_FALSE(mu.TryLock()); }).join();
  mu.Unlock();
  EXPECT_TRUE(mu.TryLock());
  mu.Unlock();
}

// One thread locks, another unlocks, over and over; a plain variable written under the lock by
// both sides must never be seen torn or out of order.
TEST(CrossTaskMutexTest, UnlockedByAnotherThread) {
  CrossTaskMutex mu;
  std::atomic<int> handed{0};
  int shared = 0;
  constexpr int kRounds = 5000;
  std::thread unlocker([&] {
    for (int i = 1; i <= kRounds; i++) {
      while (handed.load(std::memory_order_acquire) != i) std::this_thread::yield();
      EXPECT_EQ(shared, i);
      shared = -i;
      mu.Unlock();  // taken by the main thread
    }
  });
  for (int i = 1; i <= kRounds; i++) {
    mu.Lock();  // waits for the unlocker to release the previous round
    if (i > 1) {
      EXPECT_EQ(shared, -(i - 1));
    }
    shared = i;
    handed.store(i, std::memory_order_release);
  }
  unlocker.join();
  mu.Lock();
  EXPECT_EQ(shared, -kRounds);
  mu.Unlock();
}

TEST(MutexDeathTest, UnlockOfUnlockedIsFatal) {
  EXPECT_DEATH(
      {
        Mutex mu;
        mu.Unlock();
      },
      "unlock of unlocked mutex");
}

// Readers check an invariant that writers keep (a == b) while writers change both fields;
// some writers downgrade and check that no other writer slipped in before their read.
template <class RW>
void ReadWriteStress() {
  RW rw;
  int64_t a = 0, b = 0;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        rw.RLock();
        EXPECT_EQ(a, b);
        rw.RUnlock();
        reads++;
      }
    });
  }
  constexpr int kWrites = 3000;
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([&, t] {
      while (reads.load() < 100) std::this_thread::yield();  // readers and writers overlap
      for (int i = 0; i < kWrites; i++) {
        rw.Lock();
        int64_t v = ++a;
        b = v;
        if ((i + t) % 2 == 0) {
          rw.DowngradeLock();
          EXPECT_EQ(a, v);  // still ours: no writer entered between the write and this read
          EXPECT_EQ(b, v);
          rw.RUnlock();
        } else {
          rw.Unlock();
        }
      }
    });
  }
  for (size_t i = 4; i < threads.size(); i++) threads[i].join();
  stop = true;
  for (size_t i = 0; i < 4; i++) threads[i].join();
  EXPECT_EQ(a, 3 * kWrites);
}

TEST(RWMutexTest, ReadWriteStressWithDowngrade) {
  ReadWriteStress<RWMutex>();
  ReadWriteStress<CrossTaskRWMutex>();
}

TEST(RWMutexTest, TryLockWithReaderHeld) {
  RWMutex rw;
  rw.RLock();
  EXPECT_FALSE(rw.TryLock());
  EXPECT_TRUE(rw.TryRLock());  // the failed TryLock left no writer announced
  rw.RUnlock();
  std::atomic<bool> locked{false};
  std::thread writer([&] {
    rw.Lock();  // blocks only until the reader leaves
    locked = true;
    rw.Unlock();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(locked.load());
  rw.RUnlock();
  writer.join();
  EXPECT_TRUE(locked.load());
  EXPECT_TRUE(rw.TryLock());
  EXPECT_FALSE(rw.TryRLock());
  EXPECT_FALSE(rw.TryLock());
  rw.Unlock();
}

// A waiting writer blocks new readers, and gets the lock before a reader that came after it.
TEST(RWMutexTest, WriterPreference) {
  RWMutex rw;
  rw.RLock();
  std::atomic<int> order{0};
  int writer_pos = 0, reader_pos = 0;
  std::thread writer([&] {
    rw.Lock();
    writer_pos = ++order;
    rw.Unlock();
  });
  // The writer has announced itself once a read lock can no longer be tried.
  ASSERT_TRUE(Eventually([&] {
    if (rw.TryRLock()) {
      rw.RUnlock();
      return false;
    }
    return true;
  }));
  std::thread late_reader([&] {
    rw.RLock();  // blocks behind the waiting writer
    reader_pos = ++order;
    rw.RUnlock();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(order.load(), 0);
  rw.RUnlock();
  writer.join();
  late_reader.join();
  EXPECT_EQ(writer_pos, 1);
  EXPECT_EQ(reader_pos, 2);
}

// After a downgrade, readers enter at once (including those that queued behind the writer),
// and a writer waits until every reader, the downgrader included, has left.
TEST(RWMutexTest, DowngradeLetsReadersInAndHoldsWriters) {
  CrossTaskRWMutex rw;
  rw.Lock();
  std::atomic<int> readers_in{0};
  std::thread queued([&] {
    rw.RLock();  // queues behind the writer
    readers_in++;
    while (readers_in.load() < 3) std::this_thread::yield();  // everyone reads together
    rw.RUnlock();
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(readers_in.load(), 0);
  rw.DowngradeLock();
  readers_in++;
  std::thread fresh([&] {
    rw.RLock();  // enters at once although the downgrader still reads
    readers_in++;
    while (readers_in.load() < 3) std::this_thread::yield();
    rw.RUnlock();
  });
  ASSERT_TRUE(Eventually([&] { return readers_in.load() == 3; }));
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    rw.Lock();
    wrote = true;
    rw.Unlock();
  });
  queued.join();
  fresh.join();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(wrote.load());  // the downgrader still holds its read lock
  rw.RUnlock();                // released by this thread: cross-task type not needed here
  writer.join();
  EXPECT_TRUE(wrote.load());
}

// A read lock taken on one thread and released on another.
TEST(CrossTaskRWMutexTest, ReleasedByAnotherThread) {
  CrossTaskRWMutex rw;
  rw.Lock();
  std::thread([&] { rw.Unlock(); }).join();
  rw.RLock();
  std::thread([&] { rw.RUnlock(); }).join();
  EXPECT_TRUE(rw.TryLock());
  rw.Unlock();
}

TEST(RWMutexDeathTest, MisuseIsFatal) {
  EXPECT_DEATH(
      {
        RWMutex rw;
        rw.RUnlock();
      },
      "RUnlock of unlocked RWMutex");
  EXPECT_DEATH(
      {
        RWMutex rw;
        rw.RLock();
        rw.Unlock();
      },
      "Unlock of unlocked RWMutex");
  EXPECT_DEATH(
      {
        RWMutex rw;
        rw.Unlock();
      },
      "Unlock of unlocked RWMutex");
  EXPECT_DEATH(
      {
        RWMutex rw;
        rw.DowngradeLock();
      },
      "DowngradeLock of unlocked RWMutex");
}

TEST(SemaphoreTest, CountsPosts) {
  Semaphore s;
  EXPECT_FALSE(s.TryAcquire());
  s.Release();
  s.Release();
  EXPECT_TRUE(s.TryAcquire());
  s.Acquire();
  EXPECT_FALSE(s.TryAcquire());
  // Many waiters, as many posts: every waiter gets exactly one.
  std::atomic<int> got{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 6; i++) {
    waiters.emplace_back([&] {
      for (int j = 0; j < 500; j++) {
        s.Acquire();
        got++;
      }
    });
  }
  for (int i = 0; i < 3000; i++) s.Release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(got.load(), 3000);
  EXPECT_FALSE(s.TryAcquire());
}

TEST(Rand64Test, VariesAcrossCalls) {
  uint64_t a = Rand64(), b = Rand64(), c = Rand64();
  EXPECT_FALSE(a == b && b == c);
}

}  // namespace
}  // namespace pkg::sync
