// File: pkg/sync/mutex.h
//
// The network stack's locks: two mutual-exclusion locks, two reader/writer locks with a downgrade
// operation, and a counting semaphore.
//
//   pkg::sync::Mutex mu;
//   { std::lock_guard l(mu); ... }               // or mu.Lock(); ... mu.Unlock();
//
//   pkg::sync::RWMutex rw;
//   rw.Lock();  Update();  rw.DowngradeLock();  ReadBack();  rw.RUnlock();
//
//   pkg::sync::CrossTaskMutex busy;              // locked on one thread, unlocked on another
//   busy.Lock();  StartAsync([&] { busy.Unlock(); });
//
// Contract:
// - Every type is ready at its zero value and must not be copied or moved (they contain atomics).
// - `Mutex` and `RWMutex` are unlocked by the thread that locked them; their `CrossTask` twins may
//   be unlocked by any thread. The behaviour is otherwise identical.
// - Uncontended `Lock`, `Unlock`, `RLock` and `RUnlock` are one atomic instruction each: no system
//   call, no allocation. Only contention sleeps (on a futex).
// - `RWMutex` prefers writers: once a writer waits, new readers wait too, so a thread that holds a
//   read lock must not take it again while a writer may be waiting. Writers are served one at a
//   time. `DowngradeLock` turns the held write lock into a read lock with no moment in which
//   another writer could enter; readers that queued behind the writer are let in at once. At most
//   2^30 - 1 readers may hold or wait at once.
// - Neither lock is re-entrant. Unlocking a lock that is not held is a fatal fault ("RUnlock of
//   unlocked RWMutex", "Unlock of unlocked RWMutex", "DowngradeLock of unlocked RWMutex", "sync:
//   unlock of unlocked mutex").
// - The lower-case aliases (lock, unlock, try_lock, lock_shared, ...) let std::lock_guard,
//   std::unique_lock and std::shared_lock hold these locks.
// - `AssertHeld` (and `AssertReaderHeld`) tell the thread-safety analysis that the lock is held
//   where it cannot follow it: a lock reached through another object than the one it guards, or
//   a caller it does not see. Builds without NDEBUG check that the lock is taken at that moment
//   (by any task: a lock has no owner that could be checked), and end the process with "sync:
//   <lock> not held" when it is not.
#ifndef TAMS_PKG_SYNC_MUTEX_H_
#define TAMS_PKG_SYNC_MUTEX_H_

#include <atomic>
#include <cstdint>

#include "base/thread_annotations.h"

namespace pkg::sync {

// A zero-size marker: a structure holding it must not be copied after first use.
struct NoCopy {
  NoCopy() = default;
  NoCopy(const NoCopy&) = delete;
  NoCopy& operator=(const NoCopy&) = delete;
  void Lock() {}
  void Unlock() {}
};

// A mutual-exclusion lock that one thread may lock and another unlock.
class TAMS_CAPABILITY("mutex") CrossTaskMutex {
 public:
  constexpr CrossTaskMutex() = default;
  CrossTaskMutex(const CrossTaskMutex&) = delete;
  CrossTaskMutex& operator=(const CrossTaskMutex&) = delete;

  void Lock() TAMS_ACQUIRE() TAMS_NO_THREAD_SAFETY_ANALYSIS {
    int32_t expected = kUnlocked;
    if (state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      return;
    }
    LockSlow();
  }
  void Unlock() TAMS_RELEASE() TAMS_NO_THREAD_SAFETY_ANALYSIS {
    int32_t old = state_.fetch_sub(1, std::memory_order_release);
    if (old != kLocked) UnlockSlow(old);
  }
  // Never blocks; false when the lock is held (or a racing locker won).
  bool TryLock() TAMS_TRY_ACQUIRE(true) TAMS_NO_THREAD_SAFETY_ANALYSIS {
    int32_t c = state_.load(std::memory_order_relaxed);
    if (c != kUnlocked) return false;
    return state_.compare_exchange_strong(c, kLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void lock() TAMS_ACQUIRE() TAMS_NO_THREAD_SAFETY_ANALYSIS { Lock(); }
  void unlock() TAMS_RELEASE() TAMS_NO_THREAD_SAFETY_ANALYSIS { Unlock(); }
  bool try_lock() TAMS_TRY_ACQUIRE(true) TAMS_NO_THREAD_SAFETY_ANALYSIS { return TryLock(); }

  void AssertHeld() const TAMS_ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    if (state_.load(std::memory_order_relaxed) == kUnlocked) NotHeld("mutex");
#endif
  }

 private:
  static constexpr int32_t kUnlocked = 0;
  static constexpr int32_t kLocked = 1;
  static constexpr int32_t kContended = 2;  // locked, and a thread may sleep on the word

  void LockSlow();
  void UnlockSlow(int32_t old);
  [[noreturn]] static void NotHeld(const char* what);
  friend class CrossTaskRWMutex;

  std::atomic<int32_t> state_{kUnlocked};
};

// A mutual-exclusion lock; the thread that locks it unlocks it.
class TAMS_CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() = default;
  void Lock() TAMS_ACQUIRE() TAMS_NO_THREAD_SAFETY_ANALYSIS { m_.Lock(); }
  void Unlock() TAMS_RELEASE() TAMS_NO_THREAD_SAFETY_ANALYSIS { m_.Unlock(); }
  bool TryLock() TAMS_TRY_ACQUIRE(true) TAMS_NO_THREAD_SAFETY_ANALYSIS { return m_.TryLock(); }
  void lock() TAMS_ACQUIRE() TAMS_NO_THREAD_SAFETY_ANALYSIS { Lock(); }
  void unlock() TAMS_RELEASE() TAMS_NO_THREAD_SAFETY_ANALYSIS { Unlock(); }
  bool try_lock() TAMS_TRY_ACQUIRE(true) TAMS_NO_THREAD_SAFETY_ANALYSIS { return TryLock(); }
  void AssertHeld() const TAMS_ASSERT_CAPABILITY(this) { m_.AssertHeld(); }

 private:
  CrossTaskMutex m_;
};

// A counting semaphore: Release posts once, Acquire waits for a post and consumes it.
class Semaphore {
 public:
  constexpr Semaphore() = default;
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Release();
  void Acquire();
  bool TryAcquire();

 private:
  // The posts in the low 32 bits, the acquirers about to sleep in the high 32. One word, so that
  // a release learns whether to wake anyone in the same step that hands its post over: it reads
  // nothing of the semaphore after that step, as the taker may free it as soon as it has the post.
  static constexpr uint64_t kSleeper = uint64_t{1} << 32;
  std::atomic<uint64_t> word_{0};
};

// A reader/writer lock that one thread may lock and another unlock.
class TAMS_CAPABILITY("mutex") CrossTaskRWMutex {
 public:
  constexpr CrossTaskRWMutex() = default;
  CrossTaskRWMutex(const CrossTaskRWMutex&) = delete;
  CrossTaskRWMutex& operator=(const CrossTaskRWMutex&) = delete;

  void RLock() TAMS_ACQUIRE_SHARED() TAMS_NO_THREAD_SAFETY_ANALYSIS {
    if (reader_count_.fetch_add(1) + 1 < 0) reader_sem_.Acquire();  // a writer holds or waits
  }
  void RUnlock() TAMS_RELEASE_SHARED() TAMS_NO_THREAD_SAFETY_ANALYSIS {
    int32_t r = reader_count_.fetch_add(-1) - 1;
    if (r < 0) RUnlockSlow(r);
  }
  // Takes a read lock unless a writer holds or waits; never blocks.
  bool TryRLock() TAMS_TRY_ACQUIRE_SHARED(true);
  void Lock() TAMS_ACQUIRE();
  void Unlock() TAMS_RELEASE();
  // Takes the write lock only if no writer and no reader holds or waits; never blocks.
  bool TryLock() TAMS_TRY_ACQUIRE(true);
  // Turns the held write lock into a read lock atomically with respect to other writers.
  void DowngradeLock() TAMS_RELEASE() TAMS_ACQUIRE_SHARED();

  void lock() TAMS_ACQUIRE() TAMS_NO_THREAD_SAFETY_ANALYSIS { Lock(); }
  void unlock() TAMS_RELEASE() TAMS_NO_THREAD_SAFETY_ANALYSIS { Unlock(); }
  bool try_lock() TAMS_TRY_ACQUIRE(true) TAMS_NO_THREAD_SAFETY_ANALYSIS { return TryLock(); }
  void lock_shared() TAMS_ACQUIRE_SHARED() TAMS_NO_THREAD_SAFETY_ANALYSIS { RLock(); }
  void unlock_shared() TAMS_RELEASE_SHARED() TAMS_NO_THREAD_SAFETY_ANALYSIS { RUnlock(); }
  bool try_lock_shared() TAMS_TRY_ACQUIRE_SHARED(true) TAMS_NO_THREAD_SAFETY_ANALYSIS {
    return TryRLock();
  }

  // Held for writing (checked: a writer holds or waits for the lock).
  void AssertHeld() const TAMS_ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    if (reader_count_.load(std::memory_order_relaxed) >= 0) CrossTaskMutex::NotHeld("RWMutex");
#endif
  }
  // Held for reading or writing (checked: a reader or a writer holds or waits).
  void AssertReaderHeld() const TAMS_ASSERT_SHARED_CAPABILITY(this) {
#ifndef NDEBUG
    if (reader_count_.load(std::memory_order_relaxed) == 0) CrossTaskMutex::NotHeld("RWMutex");
#endif
  }

 private:
  static constexpr int32_t kMaxReaders = 1 << 30;
  void RUnlockSlow(int32_t r);

  CrossTaskMutex w_;      // held by the writer, or by a writer waiting for readers to leave
  Semaphore writer_sem_;  // a writer waits here for the departing readers
  Semaphore reader_sem_;  // readers wait here for an active or pending writer
  // Readers holding or waiting; lowered by kMaxReaders while a writer holds or waits.
  std::atomic<int32_t> reader_count_{0};
  std::atomic<int32_t> reader_wait_{0};  // readers that a waiting writer still waits for
};

// A reader/writer lock; the thread that locks it unlocks it.
class TAMS_CAPABILITY("mutex") RWMutex {
 public:
  constexpr RWMutex() = default;
  void RLock() TAMS_ACQUIRE_SHARED() TAMS_NO_THREAD_SAFETY_ANALYSIS { m_.RLock(); }
  void RUnlock() TAMS_RELEASE_SHARED() TAMS_NO_THREAD_SAFETY_ANALYSIS { m_.RUnlock(); }
  bool TryRLock() TAMS_TRY_ACQUIRE_SHARED(true) TAMS_NO_THREAD_SAFETY_ANALYSIS {
    return m_.TryRLock();
  }
  void Lock() TAMS_ACQUIRE() TAMS_NO_THREAD_SAFETY_ANALYSIS { m_.Lock(); }
  void Unlock() TAMS_RELEASE() TAMS_NO_THREAD_SAFETY_ANALYSIS { m_.Unlock(); }
  bool TryLock() TAMS_TRY_ACQUIRE(true) TAMS_NO_THREAD_SAFETY_ANALYSIS { return m_.TryLock(); }
  void DowngradeLock() TAMS_RELEASE() TAMS_ACQUIRE_SHARED() TAMS_NO_THREAD_SAFETY_ANALYSIS {
    m_.DowngradeLock();
  }

  void lock() TAMS_ACQUIRE() TAMS_NO_THREAD_SAFETY_ANALYSIS { Lock(); }
  void unlock() TAMS_RELEASE() TAMS_NO_THREAD_SAFETY_ANALYSIS { Unlock(); }
  bool try_lock() TAMS_TRY_ACQUIRE(true) TAMS_NO_THREAD_SAFETY_ANALYSIS { return TryLock(); }
  void lock_shared() TAMS_ACQUIRE_SHARED() TAMS_NO_THREAD_SAFETY_ANALYSIS { RLock(); }
  void unlock_shared() TAMS_RELEASE_SHARED() TAMS_NO_THREAD_SAFETY_ANALYSIS { RUnlock(); }
  bool try_lock_shared() TAMS_TRY_ACQUIRE_SHARED(true) TAMS_NO_THREAD_SAFETY_ANALYSIS {
    return TryRLock();
  }
  void AssertHeld() const TAMS_ASSERT_CAPABILITY(this) { m_.AssertHeld(); }
  void AssertReaderHeld() const TAMS_ASSERT_SHARED_CAPABILITY(this) { m_.AssertReaderHeld(); }

 private:
  CrossTaskRWMutex m_;
};

// Scoped holders that the thread-safety analysis understands (std::lock_guard also works, but
// the analysis does not see it).
template <class M>
class TAMS_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M* mu) TAMS_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() TAMS_RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  M* const mu_;
};

template <class M>
class TAMS_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(M* mu) TAMS_ACQUIRE_SHARED(mu) : mu_(mu) { mu_->RLock(); }
  ~ReaderLock() TAMS_RELEASE() { mu_->RUnlock(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  M* const mu_;
};

// A 64-bit value from two 32-bit draws of a fast per-thread generator (not cryptographic): the
// first draw is the high half. Seeds lock-class registries and similar non-secret uses.
uint64_t Rand64();

}  // namespace pkg::sync

#endif  // TAMS_PKG_SYNC_MUTEX_H_
