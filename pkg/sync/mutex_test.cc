#include "pkg/sync/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace pkg::sync {
namespace {

using namespace std::chrono_literals;
using tests::support::Eventually;

// The tests drive the locks by hand, across threads and in loops, as these types allow; the
// analysis follows only balanced calls in one function, so they call the locks through these.
template <class M>
bool TryLock(M& m) TAMS_NO_THREAD_SAFETY_ANALYSIS {
  return m.TryLock();
}
template <class M>
bool TryRLock(M& m) TAMS_NO_THREAD_SAFETY_ANALYSIS {
  return m.TryRLock();
}
template <class M>
void Lock(M& m) TAMS_NO_THREAD_SAFETY_ANALYSIS {
  m.Lock();
}
template <class M>
void Unlock(M& m) TAMS_NO_THREAD_SAFETY_ANALYSIS {
  m.Unlock();
}
template <class M>
void RLock(M& m) TAMS_NO_THREAD_SAFETY_ANALYSIS {
  m.RLock();
}
template <class M>
void RUnlock(M& m) TAMS_NO_THREAD_SAFETY_ANALYSIS {
  m.RUnlock();
}
template <class M>
void DowngradeLock(M& m) TAMS_NO_THREAD_SAFETY_ANALYSIS {
  m.DowngradeLock();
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
  EXPECT_TRUE(TryLock(mu));
  EXPECT_FALSE(TryLock(mu));  // held: false without blocking
  std::thread([&] { EXPECT_FALSE(TryLock(mu)); }).join();
  Unlock(mu);
  EXPECT_TRUE(TryLock(mu));
  Unlock(mu);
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
      Unlock(mu);  // taken by the main thread
    }
  });
  for (int i = 1; i <= kRounds; i++) {
    Lock(mu);  // waits for the unlocker to release the previous round
    if (i > 1) {
      EXPECT_EQ(shared, -(i - 1));
    }
    shared = i;
    handed.store(i, std::memory_order_release);
  }
  unlocker.join();
  Lock(mu);
  EXPECT_EQ(shared, -kRounds);
  Unlock(mu);
}

TEST(MutexDeathTest, UnlockOfUnlockedIsFatal) {
  EXPECT_DEATH(
      {
        Mutex mu;
        Unlock(mu);
      },
      "unlock of unlocked mutex");
}

// An assertion that the lock is held passes while it is taken, in the mode asked for; builds
// with the checks on end the process when it is not.
TEST(MutexDeathTest, AssertHeldChecksTheLockIsTaken) {
  Mutex mu;
  CrossTaskMutex ct;
  RWMutex rw;
  mu.Lock();
  mu.AssertHeld();
  mu.Unlock();
  ct.Lock();
  std::thread([&ct] { ct.AssertHeld(); }).join();  // a cross-task lock is held by no thread
  ct.Unlock();
  rw.RLock();
  rw.AssertReaderHeld();
  rw.RUnlock();
  rw.Lock();
  rw.AssertHeld();
  rw.AssertReaderHeld();
  rw.Unlock();
#ifndef NDEBUG
  EXPECT_DEATH(mu.AssertHeld(), "sync: mutex not held");
  EXPECT_DEATH(ct.AssertHeld(), "sync: mutex not held");
  EXPECT_DEATH(rw.AssertReaderHeld(), "sync: RWMutex not held");
  EXPECT_DEATH(
      {
        rw.RLock();
        rw.AssertHeld();  // a read lock is not the write lock
      },
      "sync: RWMutex not held");
#endif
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
        RLock(rw);
        EXPECT_EQ(a, b);
        RUnlock(rw);
        reads++;
      }
    });
  }
  constexpr int kWrites = 3000;
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([&, t] {
      while (reads.load() < 100) std::this_thread::yield();  // readers and writers overlap
      for (int i = 0; i < kWrites; i++) {
        Lock(rw);
        int64_t v = ++a;
        b = v;
        if ((i + t) % 2 == 0) {
          DowngradeLock(rw);
          EXPECT_EQ(a, v);  // still ours: no writer entered between the write and this read
          EXPECT_EQ(b, v);
          RUnlock(rw);
        } else {
          Unlock(rw);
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
  RLock(rw);
  EXPECT_FALSE(TryLock(rw));
  EXPECT_TRUE(TryRLock(rw));  // the failed TryLock left no writer announced
  RUnlock(rw);
  std::atomic<bool> locked{false};
  std::thread writer([&] {
    Lock(rw);  // blocks only until the reader leaves
    locked = true;
    Unlock(rw);
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(locked.load());
  RUnlock(rw);
  writer.join();
  EXPECT_TRUE(locked.load());
  EXPECT_TRUE(TryLock(rw));
  EXPECT_FALSE(TryRLock(rw));
  EXPECT_FALSE(TryLock(rw));
  Unlock(rw);
}

// A waiting writer blocks new readers, and gets the lock before a reader that came after it.
TEST(RWMutexTest, WriterPreference) {
  RWMutex rw;
  RLock(rw);
  std::atomic<int> order{0};
  int writer_pos = 0, reader_pos = 0;
  std::thread writer([&] {
    Lock(rw);
    writer_pos = ++order;
    Unlock(rw);
  });
  // The writer has announced itself once a read lock can no longer be tried.
  ASSERT_TRUE(Eventually([&] {
    if (TryRLock(rw)) {
      RUnlock(rw);
      return false;
    }
    return true;
  }));
  std::thread late_reader([&] {
    RLock(rw);  // blocks behind the waiting writer
    reader_pos = ++order;
    RUnlock(rw);
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(order.load(), 0);
  RUnlock(rw);
  writer.join();
  late_reader.join();
  EXPECT_EQ(writer_pos, 1);
  EXPECT_EQ(reader_pos, 2);
}

// After a downgrade, readers enter at once (including those that queued behind the writer),
// and a writer waits until every reader, the downgrader included, has left.
TEST(RWMutexTest, DowngradeLetsReadersInAndHoldsWriters) {
  CrossTaskRWMutex rw;
  Lock(rw);
  std::atomic<int> readers_in{0};
  std::thread queued([&] {
    RLock(rw);  // queues behind the writer
    readers_in++;
    while (readers_in.load() < 3) std::this_thread::yield();  // everyone reads together
    RUnlock(rw);
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(readers_in.load(), 0);
  DowngradeLock(rw);
  readers_in++;
  std::thread fresh([&] {
    RLock(rw);  // enters at once although the downgrader still reads
    readers_in++;
    while (readers_in.load() < 3) std::this_thread::yield();
    RUnlock(rw);
  });
  ASSERT_TRUE(Eventually([&] { return readers_in.load() == 3; }));
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    Lock(rw);
    wrote = true;
    Unlock(rw);
  });
  queued.join();
  fresh.join();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(wrote.load());  // the downgrader still holds its read lock
  RUnlock(rw);                 // released by this thread: cross-task type not needed here
  writer.join();
  EXPECT_TRUE(wrote.load());
}

// A read lock taken on one thread and released on another.
TEST(CrossTaskRWMutexTest, ReleasedByAnotherThread) {
  CrossTaskRWMutex rw;
  Lock(rw);
  std::thread([&] { Unlock(rw); }).join();
  RLock(rw);
  std::thread([&] { RUnlock(rw); }).join();
  EXPECT_TRUE(TryLock(rw));
  Unlock(rw);
}

TEST(RWMutexDeathTest, MisuseIsFatal) {
  EXPECT_DEATH(
      {
        RWMutex rw;
        RUnlock(rw);
      },
      "RUnlock of unlocked RWMutex");
  EXPECT_DEATH(
      {
        RWMutex rw;
        RLock(rw);
        Unlock(rw);
      },
      "Unlock of unlocked RWMutex");
  EXPECT_DEATH(
      {
        RWMutex rw;
        Unlock(rw);
      },
      "Unlock of unlocked RWMutex");
  EXPECT_DEATH(
      {
        RWMutex rw;
        DowngradeLock(rw);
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

// The taker may free the semaphore as soon as Acquire returns: Release must not touch it after
// the post it hands over (the sanitizers report a read of the freed semaphore).
TEST(SemaphoreTest, MayBeFreedOnceThePostIsTaken) {
  for (int i = 0; i < 20000; i++) {
    auto* s = new Semaphore;
    std::atomic<bool> go{false};
    std::thread poster([&go, s] {
      while (!go.load()) {
      }
      s->Release();
    });
    go = true;
    s->Acquire();
    delete s;
    poster.join();
  }
}

TEST(Rand64Test, VariesAcrossCalls) {
  uint64_t a = Rand64(), b = Rand64(), c = Rand64();
  EXPECT_FALSE(a == b && b == c);
}

}  // namespace
}  // namespace pkg::sync
