// File: pkg/tcpip/clock.h
//
// The stack's clock, one-shot timers and `Job`, the cancellable timer its timed work is built on.
//
//   std::unique_ptr<tcpip::Clock> clock = tcpip::NewStdClock();
//   std::shared_ptr<tcpip::Timer> t = clock->AfterFunc(std::chrono::seconds(1), [] { Probe(); });
//   t->Reset(std::chrono::seconds(2));   // re-arm
//   bool stopped = t->Stop();            // true when a pending firing was prevented
//
//   tcpip::Job job(clock.get(), &mu, [&] { OnTimeout(); });   // OnTimeout runs with mu held
//   mu.Lock(); job.Cancel(); job.Schedule(rto); mu.Unlock();
//
//   tcpip::FakeClock fake;                // tests: time moves only when the test says so
//   fake.Advance(std::chrono::seconds(127));   // runs every due timer, in deadline order
//
// Contract:
// - The stack never reads the system clock directly: it asks its `Clock`.
// - `MonotonicTime` is nanoseconds since the clock's own origin; `Add` and `Sub` saturate at the
//   64-bit range instead of wrapping.
// - `AfterFunc` runs the action once, after the duration, on a thread of the timer service's
//   worker pool (never on the thread that keeps time), so actions may block on locks. A timer
//   whose handle is dropped still fires. `Stop` returns true only when it prevented a pending
//   firing; `Reset` re-arms a pending, fired or stopped timer and allocates nothing.
// - `FakeClock` runs due actions on the thread that calls `Advance`, with its time set to each
//   timer's deadline while the action runs; actions may schedule further timers, which fire in the
//   same `Advance` when they fall due within it.
// - `Job` serialises its action against its owner through the owner's lock: `Schedule` and
//   `Cancel` are called with that lock held, and an action that was already waiting for the lock
//   when `Cancel` ran returns without running. The owner (and its lock) must outlive every
//   scheduling's action.
//
// Thread safety: clocks and timers may be used from any thread.
#ifndef TAMS_PKG_TCPIP_CLOCK_H_
#define TAMS_PKG_TCPIP_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/task.h"
#include "base/thread_annotations.h"

namespace pkg::state {
template <typename T>
struct TypeOfImpl;
}  // namespace pkg::state

namespace pkg::tcpip {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;

// A point on a clock's monotonic scale.
class MonotonicTime {
 public:
  constexpr MonotonicTime() = default;
  static constexpr MonotonicTime FromNanoseconds(int64_t ns) { return MonotonicTime(ns); }
  static constexpr MonotonicTime Min() {
    return MonotonicTime(std::numeric_limits<int64_t>::min());
  }
  static constexpr MonotonicTime Max() {
    return MonotonicTime(std::numeric_limits<int64_t>::max());
  }

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr bool Before(MonotonicTime u) const { return ns_ < u.ns_; }
  constexpr bool After(MonotonicTime u) const { return ns_ > u.ns_; }
  // Saturating.
  MonotonicTime Add(Duration d) const;
  // The duration from u to this time, saturating.
  Duration Sub(MonotonicTime u) const;
  std::string String() const { return std::to_string(ns_); }
  friend constexpr bool operator==(MonotonicTime, MonotonicTime) = default;
  friend constexpr auto operator<=>(MonotonicTime, MonotonicTime) = default;

 private:
  friend struct pkg::state::TypeOfImpl<MonotonicTime>;  // its saved-state record
  constexpr explicit MonotonicTime(int64_t ns) : ns_(ns) {}
  int64_t ns_ = 0;
};

class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the firing; true if this call stopped a pending firing.
  virtual bool Stop() = 0;
  // Re-arms the timer to fire after `d`.
  virtual void Reset(Duration d) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() = 0;
  virtual MonotonicTime NowMonotonic() = 0;
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> action) = 0;
};

// One timekeeping thread and a small pool of threads that run the actions.
class TimerService {
 public:
  explicit TimerService(int workers = 4);
  ~TimerService();  // pending timers never fire after this
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // The process-wide service; never destroyed.
  static TimerService* Default();

  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> action);
  size_t PendingForTesting();

 private:
  class Entry;
  struct Key {
    std::chrono::steady_clock::time_point deadline;
    uint64_t seq;
    Entry* entry;
    bool operator<(const Key& o) const {
      return deadline != o.deadline ? deadline < o.deadline : seq < o.seq;
    }
  };
  friend class Entry;

  bool StopEntry(Entry* e) TAMS_LOCKS_EXCLUDED(mu_);
  void ResetEntry(Entry* e, Duration d) TAMS_LOCKS_EXCLUDED(mu_);
  void ArmLocked(Entry* e, Duration d) TAMS_REQUIRES(mu_);
  void TimeKeeper() TAMS_LOCKS_EXCLUDED(mu_);
  void Worker() TAMS_LOCKS_EXCLUDED(mu_);

  // Also guards the state of every entry (clock.cc).
  base::Mutex mu_;
  base::CondVar keeper_cv_;
  base::CondVar worker_cv_;
  std::set<Key> armed_ TAMS_GUARDED_BY(mu_);
  // The deadline the keeper sleeps until: max while it waits for the first timer, min while it
  // is awake (it looks at `armed_` again before it sleeps).
  std::chrono::steady_clock::time_point keeper_until_ TAMS_GUARDED_BY(mu_) =
      std::chrono::steady_clock::time_point::min();
  std::deque<std::shared_ptr<Entry>> ready_ TAMS_GUARDED_BY(mu_);
  uint64_t seq_ TAMS_GUARDED_BY(mu_) = 0;
  bool stopping_ TAMS_GUARDED_BY(mu_) = false;
  base::Task keeper_;
  std::vector<base::Task> workers_;
};

// The standard clock: the host's wall clock, the host's monotonic clock since the clock was made,
// and timers on a timer service.
class StdClock : public Clock {
 public:
  explicit StdClock(TimerService* timers = TimerService::Default());
  WallTime Now() override { return std::chrono::system_clock::now(); }
  MonotonicTime NowMonotonic() override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> action) override {
    return timers_->AfterFunc(d, std::move(action));
  }

 private:
  friend struct pkg::state::TypeOfImpl<StdClock>;  // its saved-state record
  TimerService* timers_;
  std::chrono::steady_clock::time_point base_time_;
  MonotonicTime monotonic_offset_;
};

std::unique_ptr<Clock> NewStdClock();

// A clock for tests: time moves only by `Advance`.
class FakeClock : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;
  WallTime Now() override;
  MonotonicTime NowMonotonic() override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> action) override;

  // Moves time forward by `d`, running every action that falls due, in deadline order (ties in
  // scheduling order), on this thread.
  void Advance(Duration d);
  // Runs the actions that are due now.
  void RunDue() { Advance(Duration(0)); }
  size_t PendingTimers();

 private:
  class FakeTimer;
  struct Key {
    int64_t deadline;
    uint64_t seq;
    FakeTimer* timer;
    bool operator<(const Key& o) const {
      return deadline != o.deadline ? deadline < o.deadline : seq < o.seq;
    }
  };
  friend class FakeTimer;

  std::mutex mu_;
  int64_t now_ns_ = 0;
  WallTime wall_base_;
  uint64_t seq_ = 0;
  std::set<Key> armed_;
  // The deadline the keeper sleeps until: max while it waits for the first timer, min while it
  // is awake (it looks at `armed_` again before it sleeps).
  std::chrono::steady_clock::time_point keeper_until_ =
      std::chrono::steady_clock::time_point::min();
  std::mutex advance_mu_;  // one Advance at a time
};

// Type-erased reference to the lock that guards a job's owner. To the analysis it is a lock of
// its own: the owner's fields are guarded by it, its functions require it, and where the owner's
// caller holds the real lock, which the analysis cannot connect to this reference, `AssertHeld`
// (or `AssertReaderHeld`) says so. Builds without NDEBUG check there that the real lock is
// taken, for the lock types that can tell (pkg/sync's).
class TAMS_CAPABILITY("mutex") LockerRef {
 public:
  // Refers to no lock until one is assigned.
  LockerRef() = default;
  // The lock is held past the call, which the analysis cannot follow through a function pointer.
  template <class L>
  explicit LockerRef(L* l)
      : l_(l),
        lock_([](void* p) TAMS_NO_THREAD_SAFETY_ANALYSIS { static_cast<L*>(p)->lock(); }),
        unlock_([](void* p) TAMS_NO_THREAD_SAFETY_ANALYSIS { static_cast<L*>(p)->unlock(); }),
        assert_([](void* p, bool shared) {
          L* m = static_cast<L*>(p);
          if constexpr (requires(L* x) { x->AssertReaderHeld(); }) {
            shared ? m->AssertReaderHeld() : m->AssertHeld();
          } else if constexpr (requires(L* x) { x->AssertHeld(); }) {
            m->AssertHeld();
          }
        }) {}
  explicit operator bool() const { return l_ != nullptr; }
  void Lock() const TAMS_ACQUIRE() { lock_(l_); }
  void Unlock() const TAMS_RELEASE() { unlock_(l_); }
  void AssertHeld() const TAMS_ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    assert_(l_, false);
#endif
  }
  void AssertReaderHeld() const TAMS_ASSERT_SHARED_CAPABILITY(this) {
#ifndef NDEBUG
    assert_(l_, true);
#endif
  }

 private:
  void* l_ = nullptr;
  void (*lock_)(void*) = nullptr;
  void (*unlock_)(void*) = nullptr;
  void (*assert_)(void*, bool) = nullptr;
};

// A cancellable one-shot action that runs with its owner's lock held.
class Job {
 public:
  template <class L>
  Job(Clock* clock, L* locker, std::function<void()> fn)
      : clock_(clock), locker_(locker), fn_(std::move(fn)) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Arms the job to run after `d`. REQUIRES: the owner's lock is held. A previous scheduling is
  // not cancelled: cancel first when the job may still be scheduled.
  void Schedule(Duration d);
  // Returns the job to idle; an action already waiting for the lock will not run fn.
  // REQUIRES: the owner's lock is held.
  void Cancel();

 private:
  struct Instance {
    std::shared_ptr<Timer> timer;
    std::shared_ptr<bool> early_return;  // shared with that scheduling's action; under the lock
  };
  Clock* const clock_;
  const LockerRef locker_;
  const std::function<void()> fn_;
  Instance instance_;
};

}  // namespace pkg::tcpip

#endif  // TAMS_PKG_TCPIP_CLOCK_H_
