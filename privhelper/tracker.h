// File: privhelper/tracker.h
//
// The helper's idle exit: `ActivityTracker` counts the work in progress and ends the process
// 15 seconds after the last piece of work ended (or after start-up when none came).
//
//   ActivityTracker& t = SharedActivityTracker();
//   t.Arm();                         // at start-up
//   if (!t.BeginActivity()) return;  // false once the exit is decided: leave the connection queued
//   ...
//   t.EndActivity();
//
// `FuncDebounce` is a restartable one-shot timer on a base::Clock: each Call() pushes the
// deadline to now + delay. Its action runs on a thread of its own, never on the clock's timer
// thread, so that the action may take the tracker's lock while a Call() cancels the timer.
//
// The exit is decided under the tracker's lock, and BeginActivity refuses once it has been:
// the server counts a connection from the moment it accepts it, so nothing accepted is lost, and
// what has not been accepted waits in the listening socket for the next instance.
//
// Thread safety: all members may be called from any thread.
#ifndef TAMS_PRIVHELPER_TRACKER_H_
#define TAMS_PRIVHELPER_TRACKER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/mutex.h"

namespace privhelper {

class FuncDebounce {
 public:
  FuncDebounce(base::Clock* clock, base::Duration delay, std::function<void()> action);
  // Cancels the pending timer and waits for an action that is running.
  ~FuncDebounce();
  // Cancels the pending timer and schedules the action once at now + delay.
  void Call();
  // The deadline of the pending timer (the last Call() plus the delay).
  base::TimePoint Deadline() const;

 private:
  base::Clock* const clock_;
  const base::Duration delay_;
  std::function<void()> action_;
  mutable base::Mutex mu_;
  bool pending_ TAMS_GUARDED_BY(mu_) = false;
  base::Clock::CallbackId timer_ TAMS_GUARDED_BY(mu_) = 0;
  base::TimePoint deadline_ TAMS_GUARDED_BY(mu_){};
  // Actions started and not yet returned. Raised by the timer's callback without the lock (a
  // Cancel under the lock waits for that callback), lowered under the lock.
  std::atomic<int> running_{0};
  base::CondVar idle_;
};

class ActivityTracker {
 public:
  static constexpr base::Duration kIdleDelay = std::chrono::seconds(15);

  // `exit` ends the process (tests pass a recorder that returns).
  ActivityTracker(base::Clock* clock, std::function<void(int)> exit);

  // Arms the idle timer once, at start-up.
  void Arm() TAMS_LOCKS_EXCLUDED(mu_);
  // Counts one piece of work and pushes the deadline; false when the exit is already decided.
  [[nodiscard]] bool BeginActivity() TAMS_LOCKS_EXCLUDED(mu_);
  void EndActivity() TAMS_LOCKS_EXCLUDED(mu_);
  // The timer's action: ends the process when nothing is in progress and the deadline passed.
  void ExitIfIdle() TAMS_LOCKS_EXCLUDED(mu_);

  int64_t activity_count() const TAMS_LOCKS_EXCLUDED(mu_);
  bool exiting() const TAMS_LOCKS_EXCLUDED(mu_);

 private:
  base::Clock* const clock_;
  std::function<void(int)> exit_;
  mutable base::Mutex mu_;
  int64_t activity_count_ TAMS_GUARDED_BY(mu_) = 0;
  bool exiting_ TAMS_GUARDED_BY(mu_) = false;
  FuncDebounce debounce_;
};

// The process-wide tracker on the real clock, ending the process with exit(2).
ActivityTracker& SharedActivityTracker();

// One line to the log (standard error, which the service manager's journal keeps).
void HelperLog(const std::string& line);

}  // namespace privhelper

#endif  // TAMS_PRIVHELPER_TRACKER_H_
