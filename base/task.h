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

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace base {

namespace task_internal {
struct Entry;
}

// What the registry knows of a live task.
struct TaskInfo {
  uint64_t id = 0;    // unique for the life of the process, in start order
  std::string name;   // "tcp forwarder"
  std::string area;   // "vodu/vnet/tcpfwd"
  pid_t tid = 0;      // kernel thread id; 0 until the thread has started
  TimePoint started;  // real steady time at registration
};

// A handle to a started task. Move-only.
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept;
  ~Task();

  uint64_t id() const { return id_; }
  const std::string& name() const { return name_; }
  bool joinable() const { return thread_.joinable(); }

  // Waits until the task's function has returned. REQUIRES: joinable(), not called from the
  // task itself.
  void Join();
  // Lets the task run on its own; the handle becomes empty.
  void Detach();

 private:
  friend Task StartTask(std::string name, std::string area, std::function<void()> fn);
  std::thread thread_;
  uint64_t id_ = 0;
  std::string name_;
};

// Starts `fn` in a new task named `name` in `area`. The task is in the registry from before this
// returns until `fn` has returned.
Task StartTask(std::string name, std::string area, std::function<void()> fn);

// Starts a detached task (StartTask(...).Detach()).
void Go(std::string name, std::string area, std::function<void()> fn);

// The live tasks, in start order (registered threads included).
std::vector<TaskInfo> ListTasks();

// The name of the calling task, or "" for a thread that is not registered.
std::string CurrentTaskName();

// Registers the calling thread (for example "main") until destruction. Must be destroyed on the
// same thread. Nesting on one thread is not allowed.
class ScopedTaskRegistration {
 public:
  ScopedTaskRegistration(std::string name, std::string area);
  ~ScopedTaskRegistration();
  ScopedTaskRegistration(const ScopedTaskRegistration&) = delete;
  ScopedTaskRegistration& operator=(const ScopedTaskRegistration&) = delete;

 private:
  std::shared_ptr<task_internal::Entry> entry_;
};

// Called for an exception that escaped a task (name, what()); after it returns the process ends
// with status 2. The default writes one line to standard error. Pass nullptr for the default.
using TaskFaultHandler = std::function<void(std::string_view task, std::string_view what)>;
void SetTaskFaultHandler(TaskFaultHandler handler);

struct StackDumpOptions {
  // The dump is cut at this many bytes.
  size_t max_bytes = 64 * 1024;
  // How long to wait (real time) for each task to report its stack. A task that does not answer
  // in time (it blocks the signal, or is stopped) gets a note instead of frames.
  std::chrono::milliseconds per_task_timeout{200};
  // At most this many frames per task.
  int max_frames = 48;
};

// Dumps the call stacks of all live tasks. Each block has a header line
//
//   task 7 "tcp forwarder" [vodu/vnet/tcpfwd] tid 12345:
//
// followed by one line per frame ("    #0 function+0x1f (module) [0x...]"); blocks are separated by
// "\n\n". The stacks are taken with a real-time signal (SIGRTMIN+4) sent to each task in turn; a
// system call interrupted by it may return EINTR, so dump only when the process is in trouble
// (the stop-deadlock report). Bounded in time: at most `per_task_timeout` per task. Function
// names of an executable need it to be linked with -rdynamic (ENABLE_EXPORTS); otherwise frames
// show module and address only.
std::string DumpTaskStacks(const StackDumpOptions& options = {});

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
