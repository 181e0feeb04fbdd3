// File: base/mutex.h
//
// The mutex of the service and the stack, annotated for clang's thread-safety analysis:
//
//   base::Mutex           a non-recursive exclusive lock (over std::mutex).
//   base::MutexLock       an RAII holder; prefer it to calling Lock()/Unlock() by hand.
//   base::CondVar         a condition variable used together with a base::Mutex.
//   base::SharedMutex     a reader/writer lock (over std::shared_mutex), for state that many
//                         operations read at once and one close or update writes.
//   base::ReaderMutexLock / base::WriterMutexLock  its RAII holders, shared and exclusive.
//
// Example:
//
//   base::Mutex mu;
//   base::CondVar cv;
//   bool ready TAMS_GUARDED_BY(mu) = false;
//
//   {  // waiter
//     base::MutexLock lock(&mu);
//     while (!ready) cv.Wait(&mu);
//   }
//   {  // notifier
//     base::MutexLock lock(&mu);
//     ready = true;
//     cv.SignalAll();
//   }
//
// Timed waits go through a base::Clock (base/clock.h, `Clock::WaitUntil`) so that tests can run
// them on a fake clock; CondVar::WaitUntil here is the real-time primitive the real clock uses.
//
// Thread safety: all members may be called from any thread. A Mutex must be unlocked by the
// thread that locked it. Wait* may wake spuriously: always wait in a loop over the predicate.
#ifndef TAMS_BASE_MUTEX_H_
#define TAMS_BASE_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace base {

class TAMS_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() TAMS_ACQUIRE() { mu_.lock(); }
  void Unlock() TAMS_RELEASE() { mu_.unlock(); }
  [[nodiscard]] bool TryLock() TAMS_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the caller holds the lock (for code it cannot follow, such as a
  // callback run under the lock). No run-time check: std::mutex has no owner query.
  void AssertHeld() const TAMS_ASSERT_CAPABILITY(this) {}

  // The underlying std::mutex, for code that must hand it to the standard library.
  std::mutex& native() { return mu_; }

 private:
  // The one plain std::mutex member a service directory may hold (scripts/lockcheck exempts
  // this file); everything else holds a base::Mutex.
  std::mutex mu_{};
};

// Holds `*mu` from construction to destruction. `mu` must outlive the MutexLock.
class TAMS_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) TAMS_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() TAMS_RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Atomically releases `*mu` and blocks until signalled (or spuriously); re-acquires `*mu`.
  void Wait(Mutex* mu) TAMS_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->native(), std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }

  // As Wait, but returns by the steady-clock `deadline` at the latest. Returns false when the
  // deadline has passed. Real time only: components take a base::Clock instead.
  bool WaitUntil(Mutex* mu, std::chrono::steady_clock::time_point deadline) TAMS_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->native(), std::adopt_lock);
    bool in_time = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return in_time;
  }

  // Wakes one waiter / all waiters. May be called with or without the mutex held; to avoid
  // lost wake-ups, change the predicate under the mutex first.
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// A reader/writer lock. Readers share it; a writer holds it alone. Not re-entrant in either mode.
class TAMS_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() TAMS_ACQUIRE() { mu_.lock(); }
  void Unlock() TAMS_RELEASE() { mu_.unlock(); }
  void ReaderLock() TAMS_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void ReaderUnlock() TAMS_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_{};  // as in Mutex: the wrapped lock itself
};

// Holds `*mu` shared from construction to destruction. `mu` must outlive the holder.
class TAMS_SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex* mu) TAMS_ACQUIRE_SHARED(mu) : mu_(mu) { mu_->ReaderLock(); }
  ~ReaderMutexLock() TAMS_RELEASE() { mu_->ReaderUnlock(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex* const mu_;
};

// Holds `*mu` exclusively from construction to destruction. `mu` must outlive the holder.
class TAMS_SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex* mu) TAMS_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~WriterMutexLock() TAMS_RELEASE() { mu_->Unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex* const mu_;
};

}  // namespace base

#endif  // TAMS_BASE_MUTEX_H_
