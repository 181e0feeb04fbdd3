// File: base/task_core.h
//
// The tasks themselves: base::StartTask / base::Go, the registry (base::ListTasks,
// base::ScopedTaskRegistration) and the stack dump. base/task.h is the header to include; this
// part has no clock, so that the clock's own timer thread can be a task too (base/clock.cc).
// The contract is in base/task.h.
#ifndef TAMS_BASE_TASK_CORE_H_
#define TAMS_BASE_TASK_CORE_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace base {

namespace task_internal {
struct Entry;
}

// What the registry knows of a live task.
struct TaskInfo {
  uint64_t id = 0;   // unique for the life of the process, in start order
  std::string name;  // "tcp forwarder"
  std::string area;  // "vodu/vnet/tcpfwd"
  pid_t tid = 0;     // kernel thread id; 0 until the thread has started
  std::chrono::steady_clock::time_point started;  // real steady time at registration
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

}  // namespace base

#endif  // TAMS_BASE_TASK_CORE_H_
