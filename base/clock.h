// File: base/clock.h
//
// Time for everything that waits or times out. This file defines:
//
//   base::Clock      the interface: steady `Now()`, wall-clock `WallNow()`, timed waits on a
//                    CondVar, sleeps and scheduled callbacks.
//   base::RealClock  the system's clocks (`Clock::Real()` returns the process-wide one).
//   base::FakeClock  a clock for tests that does not tick on its own: time moves only when the
//                    test calls `Advance(d)`, and every wait and callback due by then fires.
//
// Every waiting facility of base (queues, Select, CleanupStack deadlines, timers) takes a Clock*
// that defaults to `Clock::Real()`. To improve testability, inject a Clock into components
// instead of reading std::chrono directly; a 127 s timeout then runs in microseconds:
//
//   base::FakeClock clock;
//   base::Queue<int> q(1, &clock);
//   std::thread t([&] { result = q.ReceiveFor(std::chrono::seconds(127)); });
//   clock.AwaitWaiters(1);                   // the receiver is now blocked on the clock
//   clock.Advance(std::chrono::seconds(127));  // ... and times out, at once
//
// Contract:
// - Implementations are thread-safe: every member may be called from any thread at once.
// - `Now()` never goes backwards. Units are std::chrono types; TimePoint is steady time,
//   WallTime is system (calendar) time.
// - Callers must keep a Clock alive while anything waits on it or has a callback scheduled.
#ifndef TAMS_BASE_CLOCK_H_
#define TAMS_BASE_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  using CallbackId = uint64_t;

  virtual ~Clock() = default;

  // The process-wide real clock. Never destroyed.
  static Clock* Real();

  // Steady time, for deadlines and intervals.
  virtual TimePoint Now() const = 0;
  // Calendar time, for time stamps shown to people and stored in files.
  virtual WallTime WallNow() const = 0;

  // Atomically releases `*mu` and blocks until `*cv` is signalled, the clock reaches `deadline`,
  // or spuriously; re-acquires `*mu` before returning. Returns false when `Now() >= deadline`.
  // May release and re-take `*mu` more than once, like any condition wait: callers re-check
  // their predicate in a loop. TimePoint::max() waits without a deadline.
  virtual bool WaitUntil(CondVar* cv, Mutex* mu, TimePoint deadline) TAMS_REQUIRES(mu) = 0;

  // Runs `fn` once the clock reaches `when`. `fn` runs on a thread of the clock (the real clock's
  // timer thread, or the thread calling FakeClock::Advance), so it must be short and must not
  // block: start a task from it for real work (base/task.h `AfterFunc` does this).
  virtual CallbackId Schedule(TimePoint when, std::function<void()> fn) = 0;
  // Cancels a scheduled callback. Returns true when it stopped `fn` from running; false when
  // `fn` already ran or is running. When `fn` is running on another thread, waits until it
  // has returned, so that after Cancel nothing of `fn` runs (Cancel from inside `fn` returns
  // at once). Unknown ids return false.
  virtual bool Cancel(CallbackId id) = 0;

  // Blocks the calling thread for `d` of this clock's time.
  void Sleep(Duration d);
  void SleepUntil(TimePoint deadline);

  // Convenience: Now() + d, saturating instead of overflowing for huge `d`.
  TimePoint DeadlineAfter(Duration d) const;
};

// The system clocks: std::chrono::steady_clock and system_clock. Scheduled callbacks run on one
// timer thread, started on first use and kept for the life of the process.
class RealClock final : public Clock {
 public:
  RealClock();
  ~RealClock() override;

  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  bool WaitUntil(CondVar* cv, Mutex* mu, TimePoint deadline) TAMS_REQUIRES(mu) override;
  CallbackId Schedule(TimePoint when, std::function<void()> fn) override;
  bool Cancel(CallbackId id) override;

 private:
  struct Timers;
  std::shared_ptr<Timers> timers_;
};

// A clock that does not tick on its own. Time is advanced by explicit calls to Advance() or
// SetNow(); each call runs, in deadline order and on the calling thread, every scheduled
// callback that has come due and wakes every waiter whose deadline has passed.
//
// Tests race with the threads they start: use AwaitWaiters(n) to block until n waits or
// callbacks are pending on the clock before advancing it, so that the advance is not missed.
class FakeClock final : public Clock {
 public:
  // Starts at an arbitrary steady time and at `wall` (default 2026-01-02 03:04:05 UTC).
  FakeClock();
  explicit FakeClock(WallTime wall);
  ~FakeClock() override;

  TimePoint Now() const override;
  WallTime WallNow() const override;
  bool WaitUntil(CondVar* cv, Mutex* mu, TimePoint deadline) TAMS_REQUIRES(mu) override;
  CallbackId Schedule(TimePoint when, std::function<void()> fn) override;
  bool Cancel(CallbackId id) override;

  // Moves steady and wall time forward by `d` (negative values are ignored), then fires what is
  // due. Serialised: concurrent Advance calls run one after the other.
  void Advance(Duration d);
  // Sets the wall time only (steady time is unchanged; nothing fires).
  void SetWallNow(WallTime wall);

  // Number of waits blocked on this clock plus callbacks scheduled and not yet run.
  size_t Waiters() const;
  // Blocks (in real time, up to `real_timeout`) until Waiters() >= n. Returns whether it got there.
  bool AwaitWaiters(size_t n, std::chrono::milliseconds real_timeout = std::chrono::seconds(10));

 private:
  struct Entry {
    TimePoint when;
    std::function<void()> fn;  // empty for waits
    CondVar* cv = nullptr;     // set for waits
    Mutex* mu = nullptr;
  };
  void Fire(Entry& e);

  mutable Mutex mu_;
  CondVar changed_;                             // Waiters() changed or a firing finished
  Mutex advance_mu_ TAMS_ACQUIRED_BEFORE(mu_);  // serialises Advance
  TimePoint now_ TAMS_GUARDED_BY(mu_);
  WallTime wall_ TAMS_GUARDED_BY(mu_);
  CallbackId next_id_ TAMS_GUARDED_BY(mu_) = 1;
  // Pending waits and callbacks by id; `due_` orders them by deadline then id.
  std::map<CallbackId, Entry> entries_ TAMS_GUARDED_BY(mu_);
  std::multimap<TimePoint, CallbackId> due_ TAMS_GUARDED_BY(mu_);
  CallbackId firing_ TAMS_GUARDED_BY(mu_) = 0;  // the entry Advance is running right now
  std::thread::id firing_thread_ TAMS_GUARDED_BY(mu_);
};

}  // namespace base

#endif  // TAMS_BASE_CLOCK_H_
