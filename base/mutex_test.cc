#include "base/mutex.h"

#include <gtest/gtest.h>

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
  while (c.cv.WaitUntil(&c.mu, deadline)) {
  }
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
}

}  // namespace
}  // namespace base
