#include "base/clock.h"

#include <thread>

#include "base/task_core.h"

namespace base {

namespace {

// 2026-01-02 03:04:05 UTC: a fixed, recognisable wall time for fake clocks.
constexpr std::chrono::seconds kFakeWallEpoch{1767323045};

TimePoint SaturatingAdd(TimePoint t, Duration d) {
  if (d <= Duration::zero()) return t;
  if (d > TimePoint::max() - t) return TimePoint::max();
  return t + d;
}

}  // namespace

Clock* Clock::Real() {
  static RealClock* const clock = new RealClock();
  return clock;
}

void Clock::Sleep(Duration d) { SleepUntil(DeadlineAfter(d)); }

void Clock::SleepUntil(TimePoint deadline) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(&mu);
  while (WaitUntil(&cv, &mu, deadline)) {
  }
}

TimePoint Clock::DeadlineAfter(Duration d) const { return SaturatingAdd(Now(), d); }

// ---------------------------------------------------------------------------------------------
// RealClock

// The timer thread's state. Shared with the thread so that a RealClock can be destroyed while
// the (detached) thread is still waking up.
struct RealClock::Timers {
  struct Entry {
    TimePoint when;
    std::function<void()> fn;
  };

  Mutex mu;
  CondVar changed;
  bool started TAMS_GUARDED_BY(mu) = false;
  bool stopping TAMS_GUARDED_BY(mu) = false;
  CallbackId next_id TAMS_GUARDED_BY(mu) = 1;
  std::map<CallbackId, Entry> entries TAMS_GUARDED_BY(mu);
  std::multimap<TimePoint, CallbackId> due TAMS_GUARDED_BY(mu);
  CallbackId firing TAMS_GUARDED_BY(mu) = 0;
  std::thread::id timer_thread TAMS_GUARDED_BY(mu);
  // The deadline the timer thread sleeps until: max while nothing is due, min while it is awake
  // (it looks at `due` again before it sleeps).
  TimePoint sleeps_until TAMS_GUARDED_BY(mu) = TimePoint::min();

  static void Run(std::shared_ptr<Timers> t) {
    MutexLock lock(&t->mu);
    t->timer_thread = std::this_thread::get_id();
    while (!t->stopping) {
      if (t->due.empty()) {
        t->sleeps_until = TimePoint::max();
        t->changed.Wait(&t->mu);
        t->sleeps_until = TimePoint::min();
        continue;
      }
      auto first = t->due.begin();
      // A copy: Cancel may erase the entry (and the key the wait would read) while we wait.
      const TimePoint when = first->first;
      if (when > std::chrono::steady_clock::now()) {
        t->sleeps_until = when;
        t->changed.WaitUntil(&t->mu, when);
        t->sleeps_until = TimePoint::min();
        continue;
      }
      CallbackId id = first->second;
      t->due.erase(first);
      auto it = t->entries.find(id);
      std::function<void()> fn = std::move(it->second.fn);
      t->entries.erase(it);
      t->firing = id;
      t->mu.Unlock();
      fn();
      fn = nullptr;  // destroy captured state outside the lock too
      t->mu.Lock();
      t->firing = 0;
      t->changed.SignalAll();
    }
  }
};

RealClock::RealClock() : timers_(std::make_shared<Timers>()) {}

RealClock::~RealClock() {
  MutexLock lock(&timers_->mu);
  timers_->stopping = true;
  timers_->changed.SignalAll();
}

bool RealClock::WaitUntil(CondVar* cv, Mutex* mu, TimePoint deadline) {
  if (deadline == TimePoint::max()) {
    cv->Wait(mu);
    return true;
  }
  cv->WaitUntil(mu, deadline);
  return Now() < deadline;
}

Clock::CallbackId RealClock::Schedule(TimePoint when, std::function<void()> fn) {
  MutexLock lock(&timers_->mu);
  if (!timers_->started) {
    timers_->started = true;
    // A task of the clock-free part of base/task (the timers and clean-ups above it take a
    // clock). It only runs the functions it is given, and AfterFunc, the service's way to use
    // it, runs each of them in a task of its own.
    Go("clock timers", "base/clock", [t = timers_] { Timers::Run(t); });
  }
  CallbackId id = timers_->next_id++;
  timers_->entries.emplace(id, Timers::Entry{when, std::move(fn)});
  timers_->due.emplace(when, id);
  // Only a deadline before the one the timer thread sleeps until needs it awake; a dial's
  // deadline, set and cancelled for every connection, mostly does not.
  if (when < timers_->sleeps_until) timers_->changed.SignalAll();
  return id;
}

bool RealClock::Cancel(CallbackId id) {
  std::function<void()> dropped;  // destroyed after the lock is released
  MutexLock lock(&timers_->mu);
  auto it = timers_->entries.find(id);
  if (it != timers_->entries.end()) {
    auto [lo, hi] = timers_->due.equal_range(it->second.when);
    for (auto d = lo; d != hi; ++d) {
      if (d->second == id) {
        timers_->due.erase(d);
        break;
      }
    }
    dropped = std::move(it->second.fn);
    timers_->entries.erase(it);
    // No wake-up: a thread that sleeps until this deadline wakes then and finds it gone.
    return true;
  }
  if (timers_->timer_thread != std::this_thread::get_id()) {
    while (timers_->firing == id) timers_->changed.Wait(&timers_->mu);
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// FakeClock

FakeClock::FakeClock() : FakeClock(WallTime(kFakeWallEpoch)) {}

FakeClock::FakeClock(WallTime wall)
    // An arbitrary steady start far from zero, so that code subtracting durations from Now()
    // does not underflow.
    : now_(TimePoint(std::chrono::hours(24 * 365))), wall_(wall) {}

FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() const {
  MutexLock lock(&mu_);
  return now_;
}

WallTime FakeClock::WallNow() const {
  MutexLock lock(&mu_);
  return wall_;
}

void FakeClock::SetWallNow(WallTime wall) {
  MutexLock lock(&mu_);
  wall_ = wall;
}

bool FakeClock::WaitUntil(CondVar* cv, Mutex* mu, TimePoint deadline) {
  CallbackId id;
  {
    MutexLock lock(&mu_);
    if (now_ >= deadline) return false;
    id = next_id_++;
    entries_.emplace(id, Entry{deadline, nullptr, cv, mu});
    due_.emplace(deadline, id);
    changed_.SignalAll();
  }
  // Advance wakes us by taking *mu and signalling *cv after moving the time, so a wake-up between
  // the check above and this wait is not lost: *mu is released atomically by the wait.
  cv->Wait(mu);

  bool firing;
  {
    MutexLock lock(&mu_);
    firing = firing_ == id;
    if (!firing) {
      auto it = entries_.find(id);
      if (it != entries_.end()) {
        auto [lo, hi] = due_.equal_range(it->second.when);
        for (auto d = lo; d != hi; ++d) {
          if (d->second == id) {
            due_.erase(d);
            break;
          }
        }
        entries_.erase(it);
        changed_.SignalAll();
      }
    }
  }
  if (firing) {
    // Advance is about to take *mu to signal us; let it finish before our caller may destroy
    // *cv or *mu.
    mu->Unlock();
    {
      MutexLock lock(&mu_);
      while (firing_ == id) changed_.Wait(&mu_);
    }
    mu->Lock();
  }
  return Now() < deadline;
}

Clock::CallbackId FakeClock::Schedule(TimePoint when, std::function<void()> fn) {
  MutexLock lock(&mu_);
  CallbackId id = next_id_++;
  entries_.emplace(id, Entry{when, std::move(fn), nullptr, nullptr});
  due_.emplace(when, id);
  changed_.SignalAll();
  return id;
}

bool FakeClock::Cancel(CallbackId id) {
  std::function<void()> dropped;  // destroyed after the lock is released
  MutexLock lock(&mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    auto [lo, hi] = due_.equal_range(it->second.when);
    for (auto d = lo; d != hi; ++d) {
      if (d->second == id) {
        due_.erase(d);
        break;
      }
    }
    dropped = std::move(it->second.fn);
    entries_.erase(it);
    changed_.SignalAll();
    return true;
  }
  if (firing_ == id && firing_thread_ != std::this_thread::get_id()) {
    while (firing_ == id) changed_.Wait(&mu_);
  }
  return false;
}

void FakeClock::Advance(Duration d) {
  MutexLock serial(&advance_mu_);
  TimePoint target;
  {
    MutexLock lock(&mu_);
    if (d < Duration::zero()) d = Duration::zero();
    target = SaturatingAdd(now_, d);
    wall_ += std::chrono::duration_cast<WallTime::duration>(target - now_);
  }
  // Fire what is due in deadline order, moving the time to each deadline first, so that a
  // callback sees Now() at its own deadline and whatever it schedules up to `target` fires too.
  for (;;) {
    Entry e;
    CallbackId id;
    {
      MutexLock lock(&mu_);
      auto first = due_.begin();
      if (first == due_.end() || first->first > target) {
        now_ = target;
        changed_.SignalAll();
        return;
      }
      if (first->first > now_) now_ = first->first;
      id = first->second;
      due_.erase(first);
      auto it = entries_.find(id);
      e = std::move(it->second);
      entries_.erase(it);
      firing_ = id;
      firing_thread_ = std::this_thread::get_id();
    }
    Fire(e);
    {
      MutexLock lock(&mu_);
      firing_ = 0;
      firing_thread_ = std::thread::id();
      changed_.SignalAll();
    }
  }
}

void FakeClock::Fire(Entry& e) {
  if (e.cv != nullptr) {
    MutexLock lock(e.mu);
    e.cv->SignalAll();
  } else {
    e.fn();
    e.fn = nullptr;
  }
}

size_t FakeClock::Waiters() const {
  MutexLock lock(&mu_);
  return entries_.size();
}

bool FakeClock::AwaitWaiters(size_t n, std::chrono::milliseconds real_timeout) {
  auto deadline = std::chrono::steady_clock::now() + real_timeout;
  MutexLock lock(&mu_);
  while (entries_.size() < n) {
    if (!changed_.WaitUntil(&mu_, deadline) && entries_.size() < n) return false;
  }
  return true;
}

}  // namespace base
