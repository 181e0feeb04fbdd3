/*
 * Runs callbacks at deadlines, on real time or on a time that tests move by hand. In the real
 * service a keeper thread sleeps until the earliest deadline in an ordered set and moves due
 * entries to a queue, from which worker threads run the actions without the lock. The fake clock
 * keeps a similar set but runs actions on the thread that calls Advance. In both, an armed timer
 * holds a reference to itself, so it fires even if its handle is gone. Job adds a caller's lock
 * and a cancel flag on top.
 */
#include "pkg/tcpip/clock.h"

#include <pthread.h>

#include <ctime>

#include "base/task.h"
#include "pkg/fatal/fatal.h"

namespace pkg::tcpip {

MonotonicTime MonotonicTime::Add(Duration d) const {
  int64_t r;
  if (__builtin_add_overflow(ns_, d.count(), &r)) {
    // Both operands have the same sign when an addition overflows, so the sign of d alone tells
    // which limit to clamp to.
    r = d.count() > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return MonotonicTime(r);
}

Duration MonotonicTime::Sub(MonotonicTime u) const {
  int64_t r;
  if (__builtin_sub_overflow(ns_, u.ns_, &r)) {
    // A difference overflows only with operands of opposite sign, so comparing them gives the
    // direction.
    r = ns_ > u.ns_ ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return Duration(r);
}

// ---------------------------------------------------------------------------------------------
// TimerService

class TimerService::Entry : public Timer, public std::enable_shared_from_this<Entry> {
 public:
  Entry(TimerService* service, std::function<void()> action)
      : service_(service), action(std::move(action)) {}
  bool Stop() override { return service_->StopEntry(this); }
  void Reset(Duration d) override { service_->ResetEntry(this, d); }

  // The analysis cannot tell that the service at hand is the entry's own: checked here, by the
  // service's functions, with its lock held, before they touch the entry.
  void OwnedBy(const TimerService* s) const TAMS_REQUIRES(s->mu_)
      TAMS_ASSERT_CAPABILITY(service_->mu_) {
    if (service_ != s) Fatal("timer entry of another timer service");
  }

  TimerService* const service_;
  const std::function<void()> action;
  // A copy of the element in armed_; extract finds the element by it, so the two must stay equal
  // while the timer is armed.
  Key key TAMS_GUARDED_BY(service_->mu_) = {};
  bool armed TAMS_GUARDED_BY(service_->mu_) = false;
  // The set node, kept while not armed so re-arming never allocates.
  std::set<Key>::node_type node TAMS_GUARDED_BY(service_->mu_);
  // Keeps an armed timer alive when its handle is dropped.
  std::shared_ptr<Entry> self TAMS_GUARDED_BY(service_->mu_);
};

TimerService::TimerService(int workers) {
  keeper_ = base::StartTask("pelliton timer", "pkg/tcpip", [this] { TimeKeeper(); });
  for (int i = 0; i < workers; i++) {
    workers_.push_back(base::StartTask("pelliton timer worker", "pkg/tcpip", [this] { Worker(); }));
  }
}

TimerService::~TimerService() {
  {
    base::MutexLock l(&mu_);
    // Set under the lock, so a thread that has just found stopping_ false is already waiting when
    // the signal comes and cannot miss it.
    stopping_ = true;
  }
  keeper_cv_.SignalAll();
  worker_cv_.SignalAll();
  keeper_.Join();
  for (auto& w : workers_) w.Join();
  // Declared outside the locked block, so these references to the entries, and whatever their
  // actions captured, are released after the mutex.
  std::vector<std::shared_ptr<Entry>> drop;
  {
    base::MutexLock l(&mu_);
    for (const Key& k : armed_) {
      k.entry->OwnedBy(this);
      k.entry->armed = false;
      drop.push_back(std::move(k.entry->self));
    }
    armed_.clear();
    ready_.clear();
  }
}

TimerService* TimerService::Default() {
  // Never deleted, so its threads are not joined during static destruction and timers stay usable
  // until the process ends.
  static TimerService* service = new TimerService();
  return service;
}

// With a short delay the action can run on a worker before the caller has received the handle.
std::shared_ptr<Timer> TimerService::AfterFunc(Duration d, std::function<void()> action) {
  auto e = std::make_shared<Entry>(this, std::move(action));
  base::MutexLock l(&mu_);
  ArmLocked(e.get(), d);
  return e;
}

void TimerService::ArmLocked(Entry* e, Duration d) {
  e->OwnedBy(this);
  if (d.count() < 0) d = Duration(0);
  Key key{std::chrono::steady_clock::now() + d, seq_++, e};
  // The keeper needs waking only for a deadline before the one it sleeps until. That one may be
  // a timer stopped meanwhile: the keeper then wakes for nothing once, instead of being woken
  // for every timer armed behind it (each connection arms and stops several).
  const bool first = key.deadline < keeper_until_;
  if (e->armed) {
    // A set element cannot change its key in place, so its node is taken out, given the new key
    // and put back, with no allocation.
    auto nh = armed_.extract(e->key);
    nh.value() = key;
    armed_.insert(std::move(nh));
  } else if (!e->node.empty()) {
    e->node.value() = key;
    armed_.insert(std::move(e->node));
  } else {
    armed_.insert(key);
  }
  e->key = key;
  e->armed = true;
  if (!e->self) e->self = e->shared_from_this();
  if (first) keeper_cv_.Signal();
}

bool TimerService::StopEntry(Entry* e) {
  // Locals are destroyed in reverse order, so this must stand before the lock guard to outlive it.
  std::shared_ptr<Entry> self;
  base::MutexLock l(&mu_);
  e->OwnedBy(this);
  // Also false once the keeper has queued the entry: its action may be still to come or running
  // now, and Stop does not wait for it.
  if (!e->armed) return false;
  e->node = armed_.extract(e->key);
  e->armed = false;
  self = std::move(e->self);  // dropped after the lock is released
  return true;
}

void TimerService::ResetEntry(Entry* e, Duration d) {
  base::MutexLock l(&mu_);
  // The keeper is ending, so nothing would expire a newly armed entry.
  if (stopping_) return;
  ArmLocked(e, d);
}

size_t TimerService::PendingForTesting() {
  base::MutexLock l(&mu_);
  return armed_.size();
}

void TimerService::TimeKeeper() {
  base::MutexLock l(&mu_);
  while (!stopping_) {
    if (armed_.empty()) {
      // While the set is empty any new deadline is earlier than this, so arming wakes the keeper.
      // The minimum set after waking does the reverse: an awake keeper reads the set again anyway
      // and needs no signal.
      keeper_until_ = std::chrono::steady_clock::time_point::max();
      keeper_cv_.Wait(&mu_);
      keeper_until_ = std::chrono::steady_clock::time_point::min();
      continue;
    }
    auto first = armed_.begin();
    if (first->deadline > std::chrono::steady_clock::now()) {
      // A copy: wait_until reads the deadline again after waking, when the set node it lies in
      // may have been freed by a Stop or Reset meanwhile.
      const auto deadline = first->deadline;
      keeper_until_ = deadline;
      (void)keeper_cv_.WaitUntil(&mu_, deadline);
      keeper_until_ = std::chrono::steady_clock::time_point::min();
      continue;
    }
    Entry* e = first->entry;
    e->OwnedBy(this);
    e->node = armed_.extract(first);
    e->armed = false;
    // The reference moves into the queue, so the entry lives until its action has run even if its
    // handle is dropped.
    ready_.push_back(std::move(e->self));
    worker_cv_.Signal();
  }
}

void TimerService::Worker() {
  for (;;) {
    std::shared_ptr<Entry> e;
    {
      base::MutexLock l(&mu_);
      while (!stopping_ && ready_.empty()) worker_cv_.Wait(&mu_);
      // Stopping comes before queued work: entries still in ready_ are not run.
      if (stopping_) return;
      e = std::move(ready_.front());
      ready_.pop_front();
    }
    // Runs without mu_, so an action can itself stop or reset timers of this service.
    e->action();
  }
}

// ---------------------------------------------------------------------------------------------
// StdClock

StdClock::StdClock(TimerService* timers)
    : timers_(timers), base_time_(std::chrono::steady_clock::now()) {}

MonotonicTime StdClock::NowMonotonic() {
  auto elapsed = std::chrono::steady_clock::now() - base_time_;
  if (elapsed.count() < 0) {
    Fatal("got negative duration = %lldns since base time = %lldns",
          static_cast<long long>(Duration(elapsed).count()),
          static_cast<long long>(Duration(base_time_.time_since_epoch()).count()));
  }
  return monotonic_offset_.Add(std::chrono::duration_cast<Duration>(elapsed));
}

std::unique_ptr<Clock> NewStdClock() { return std::make_unique<StdClock>(); }

// ---------------------------------------------------------------------------------------------
// FakeClock

class FakeClock::FakeTimer : public Timer, public std::enable_shared_from_this<FakeTimer> {
 public:
  FakeTimer(FakeClock* clock, std::function<void()> action)
      : clock_(clock), action(std::move(action)) {}

  bool Stop() override {
    // Released after the lock guard; it may be the last reference to this timer.
    std::shared_ptr<FakeTimer> keep;
    std::lock_guard l(clock_->mu_);
    if (!armed) return false;
    node = clock_->armed_.extract(key);
    armed = false;
    keep = std::move(self);
    return true;
  }
  void Reset(Duration d) override {
    std::lock_guard l(clock_->mu_);
    ArmLocked(d);
  }
  void ArmLocked(Duration d) {
    if (d.count() < 0) d = Duration(0);
    int64_t deadline;
    // d is not negative here, so the sum can only overflow upwards; such a timer is due at the
    // very end of time.
    if (__builtin_add_overflow(clock_->now_ns_, d.count(), &deadline)) {
      deadline = std::numeric_limits<int64_t>::max();
    }
    Key k{deadline, clock_->seq_++, this};
    if (armed) {
      auto nh = clock_->armed_.extract(key);
      nh.value() = k;
      clock_->armed_.insert(std::move(nh));
    } else if (!node.empty()) {
      node.value() = k;
      clock_->armed_.insert(std::move(node));
    } else {
      clock_->armed_.insert(k);
    }
    key = k;
    armed = true;
    if (!self) self = shared_from_this();
  }

  FakeClock* const clock_;
  const std::function<void()> action;
  Key key{};
  bool armed = false;
  std::set<Key>::node_type node;
  std::shared_ptr<FakeTimer> self;
};

FakeClock::FakeClock()
    : wall_base_(std::chrono::system_clock::from_time_t(1700000000)) {}  // a fixed, known day

FakeClock::~FakeClock() {
  std::vector<std::shared_ptr<FakeTimer>> drop;
  std::lock_guard l(mu_);
  // Clearing each self-reference breaks the cycle that would keep an armed timer alive for ever.
  for (const Key& k : armed_) {
    k.timer->armed = false;
    drop.push_back(std::move(k.timer->self));
  }
  armed_.clear();
}

WallTime FakeClock::Now() {
  std::lock_guard l(mu_);
  return wall_base_ + std::chrono::duration_cast<WallTime::duration>(Duration(now_ns_));
}

MonotonicTime FakeClock::NowMonotonic() {
  std::lock_guard l(mu_);
  return MonotonicTime::FromNanoseconds(now_ns_);
}

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> action) {
  auto t = std::make_shared<FakeTimer>(this, std::move(action));
  std::lock_guard l(mu_);
  t->ArmLocked(d);
  return t;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard advancing(advance_mu_);
  int64_t target;
  {
    std::lock_guard l(mu_);
    // A negative d counts as 0: time does not go back, but timers already due still run.
    if (__builtin_add_overflow(now_ns_, std::max<int64_t>(d.count(), 0), &target)) {
      target = std::numeric_limits<int64_t>::max();
    }
  }
  for (;;) {
    std::shared_ptr<FakeTimer> t;
    {
      std::lock_guard l(mu_);
      // The earliest timer is looked up afresh each round, so those armed by an action count too.
      // From 0, Advance(10) with a timer at 5 whose action arms another for 3 later runs them at 5
      // and 8, then sets the time to 10.
      if (armed_.empty() || armed_.begin()->deadline > target) {
        now_ns_ = target;
        return;
      }
      auto first = armed_.begin();
      now_ns_ = std::max(now_ns_, first->deadline);
      FakeTimer* ft = first->timer;
      ft->node = armed_.extract(first);
      ft->armed = false;
      t = std::move(ft->self);
    }
    // mu_ is free here, so the action can read the clock, where it sees its own deadline as the
    // current time, and re-arm timers.
    t->action();
  }
}

size_t FakeClock::PendingTimers() {
  std::lock_guard l(mu_);
  return armed_.size();
}

// ---------------------------------------------------------------------------------------------
// Job

void Job::Schedule(Duration d) {
  auto early = std::make_shared<bool>(false);
  LockerRef locker = locker_;
  // Points into the Job, so the Job must outlive any action that was not cancelled; a cancelled
  // one reads only the shared flag.
  const std::function<void()>* fn = &fn_;
  instance_.timer = clock_->AfterFunc(d, [locker, early, fn] {
    locker.Lock();
    if (*early) {
      *early = false;  // cancelled while this action waited for the lock
    } else {
      (*fn)();
    }
    locker.Unlock();
  });
  instance_.early_return = std::move(early);
}

void Job::Cancel() {
  // Stop cannot recall an action that is already waiting for the locker, so the flag makes it
  // return without calling fn_. Cancel does not take the locker itself: its caller must hold it,
  // since the action reads the flag under it.
  if (instance_.timer) {
    (void)instance_.timer->Stop();
    *instance_.early_return = true;
  }
  // Drops the flag as well; the next Schedule makes a new one, so a late cancelled action cannot
  // disturb the new timer.
  instance_ = Instance{};
}

}  // namespace pkg::tcpip
