// File: base/task.h
//
// Tasks: the named threads of the service. This file defines
//
//   base::StartTask / base::Go   start a task (a std::thread with a name and an area), joinable or
//                                detached;
//   base::ListTasks              the process-wide registry of live tasks;
//   base::DumpTaskStacks         a text dump of the call stacks of all live tasks, one block per
//                                task, blocks separated by one empty line;
//   base::ScopedTaskRegistration registers a thread that base did not start (main, a foreign
//                                callback thread) for the lifetime of the object;
//   base::AfterFunc / base::Timer run a function in a new task once a clock reaches a time;
//   base::CleanupStack           named clean-ups run in reverse order, optionally under a
//                                deadline that reports the clean-up that hangs.
//
// Example:
//
//   base::Task t = base::StartTask("host bridge route monitor", "vodu/vnet/bridge", [&] {
//     while (auto token = changes.Receive()) monitor.Renew();
//   });
//   ...
//   changes.Close();
//   t.Join();
//
// The area says which part of the system a task belongs to, as a path-like tag
// ("vodu/vnet/tcpfwd", "vodu/hcontrol"). It appears in the stack dump's header line of each task,
// so that a reader of the dump can keep only the blocks of one area by searching for "/vnet/".
//
// Contract:
// - All functions are thread-safe.
// - An exception that escapes a task's function is an unhandled fault: the fault handler (see
//   SetTaskFaultHandler) is called with the task's name and the exception's text, and then the
//   process ends with status 2.
// - A Task handle that is still joinable when destroyed joins the task (it never leaks a running
//   thread silently); call Detach() for a task that runs on its own.
#ifndef TAMS_BASE_TASK_H_
#define TAMS_BASE_TASK_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/task_core.h"
#include "base/thread_annotations.h"

namespace base {

// A one-shot timer whose function runs in a new detached task when it fires. Move-only; the
// destructor stops it.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&& other) noexcept;
  Timer& operator=(Timer&& other) noexcept;
  ~Timer();

  // Stops the timer. Returns true when this prevented the function from running; false when it
  // had already fired (its task may still be running: Stop does not wait for it) or was stopped.
  bool Stop();

 private:
  friend Timer AfterFunc(Clock* clock, Duration d, std::string name, std::string area,
                         std::function<void()> fn);
  Clock* clock_ = nullptr;
  Clock::CallbackId id_ = 0;
};

// Runs `fn` in a new task named `name` once `clock` has advanced by `d`.
[[nodiscard]] Timer AfterFunc(Clock* clock, Duration d, std::string name, std::string area,
                              std::function<void()> fn);

// A stack of named clean-ups, run last-pushed first.
//
//   base::CleanupStack cleanups;
//   cleanups.Push("close machine", [&] { machine.Close(); });
//   cleanups.Push("remove socket", [&] { unlink(path); });
//   ...
//   bool in_time = cleanups.RunWithDeadline(std::chrono::seconds(15), [](std::string_view c) {
//     ReportStopDeadlock(c);  // typically ends the process
//   });
//
// Each clean-up runs once. A clean-up may push further clean-ups; they run next. An exception
// that escapes a clean-up does not stop the others: the first one is rethrown when all have run.
// The destructor runs whatever is left (swallowing exceptions).
//
// Thread safety: Push may be called from any thread at any time; Run* must not run concurrently
// with itself.
class CleanupStack {
 public:
  explicit CleanupStack(Clock* clock = Clock::Real());
  ~CleanupStack();
  CleanupStack(const CleanupStack&) = delete;
  CleanupStack& operator=(const CleanupStack&) = delete;

  void Push(std::string name, std::function<void()> fn) TAMS_LOCKS_EXCLUDED(mu_);
  size_t size() const TAMS_LOCKS_EXCLUDED(mu_);

  // Runs all clean-ups, last pushed first.
  void Run() TAMS_LOCKS_EXCLUDED(mu_);

  // As Run, with a watchdog task: when the clean-ups have not all finished `deadline` after the
  // start (on this stack's clock), `on_expiry` is called once, from the watchdog task, with the
  // name of the clean-up running at that moment. The clean-ups go on running (a thread cannot be
  // stopped from outside); the watchdog is meant to end the process. Returns true when all
  // clean-ups finished before the deadline.
  bool RunWithDeadline(Duration deadline, std::function<void(std::string_view hanging)> on_expiry)
      TAMS_LOCKS_EXCLUDED(mu_);

 private:
  struct Item {
    std::string name;
    std::function<void()> fn;
  };

  Clock* const clock_;
  mutable Mutex mu_;
  CondVar finished_;
  std::vector<Item> items_ TAMS_GUARDED_BY(mu_);
  std::string running_ TAMS_GUARDED_BY(mu_);  // the clean-up running now, "" between them
  bool done_ TAMS_GUARDED_BY(mu_) = false;    // set when a RunWithDeadline pass ends
};

}  // namespace base

#endif  // TAMS_BASE_TASK_H_
