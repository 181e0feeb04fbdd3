/*
 * Ends the helper once it has been idle for the set delay. Every start and end of work pushes the
 * deadline; when the timer fires, a separate thread checks under the tracker's lock that no work
 * is left and the deadline has truly passed. Locks are taken in one order, the tracker's before
 * the debounce's.
 */
#include "privhelper/tracker.h"

#include <unistd.h>

#include <string>

#include "base/task_core.h"

namespace privhelper {

FuncDebounce::FuncDebounce(base::Clock* clock, base::Duration delay, std::function<void()> action)
    : clock_(clock), delay_(delay), action_(std::move(action)) {}

FuncDebounce::~FuncDebounce() {
  base::MutexLock lock(&mu_);
  // Cancelling comes first: afterwards no callback can raise running_, so the wait below sees the
  // final count.
  if (pending_) clock_->Cancel(timer_);
  while (running_ > 0) idle_.Wait(&mu_);
}

void FuncDebounce::Call() {
  base::MutexLock lock(&mu_);
  // A timer whose callback already ran has started its action's thread; that action sees the
  // new deadline and does nothing before it.
  if (pending_) clock_->Cancel(timer_);
  deadline_ = clock_->DeadlineAfter(delay_);
  pending_ = true;
  timer_ = clock_->Schedule(deadline_, [this] {
    ++running_;
    base::Go("privhelper debounce", "privhelper", [this] {
      // Runs without mu_, because ExitIfIdle calls Deadline(), which takes that lock.
      action_();
      base::MutexLock l(&mu_);
      --running_;
      idle_.SignalAll();
    });
  });
}

base::TimePoint FuncDebounce::Deadline() const {
  base::MutexLock lock(&mu_);
  return deadline_;
}

ActivityTracker::ActivityTracker(base::Clock* clock, std::function<void(int)> exit)
    : clock_(clock),
      exit_(std::move(exit)),
      debounce_(clock, kIdleDelay, [this] { ExitIfIdle(); }) {}

void ActivityTracker::Arm() {
  base::MutexLock lock(&mu_);
  debounce_.Call();
}

bool ActivityTracker::BeginActivity() {
  base::MutexLock lock(&mu_);
  if (exiting_) return false;
  ++activity_count_;
  debounce_.Call();
  return true;
}

void ActivityTracker::EndActivity() {
  base::MutexLock lock(&mu_);
  --activity_count_;
  debounce_.Call();
}

void ActivityTracker::ExitIfIdle() {
  base::MutexLock lock(&mu_);
  if (exiting_ || activity_count_ != 0) return;
  // For example, a timer due at 15 s whose thread is overtaken by a Call() at 14.9 s finds the
  // deadline at 29.9 s and leaves.
  if (clock_->Now() < debounce_.Deadline()) return;  // pushed again meanwhile
  exiting_ = true;
  HelperLog("idle, exiting");
  exit_(0);
}

int64_t ActivityTracker::activity_count() const {
  base::MutexLock lock(&mu_);
  return activity_count_;
}

bool ActivityTracker::exiting() const {
  base::MutexLock lock(&mu_);
  return exiting_;
}

ActivityTracker& SharedActivityTracker() {
  static ActivityTracker* t = new ActivityTracker(base::Clock::Real(), [](int code) {
    // Ends at once: the lock stays held, so no connection is accepted any more.
    ::_exit(code);
  });
  return *t;
}

void HelperLog(const std::string& line) {
  std::string s = line + "\n";
  ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
  (void)n;
}

}  // namespace privhelper
