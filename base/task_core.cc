#include "base/task_core.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace base {

namespace task_internal {

struct Entry {
  TaskInfo info;
};

}  // namespace task_internal

namespace {

using task_internal::Entry;

pid_t GetTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The registry of live tasks. Its mutex is also held for a whole stack dump, so that no task
// leaves (and its thread id is reused) while the dump signals it.
struct Registry {
  Mutex mu;
  uint64_t next_id TAMS_GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::shared_ptr<Entry>> live TAMS_GUARDED_BY(mu);
  TaskFaultHandler fault_handler TAMS_GUARDED_BY(mu);
};

Registry& Reg() {
  static Registry* const r = new Registry();
  return *r;
}

thread_local Entry* current_entry = nullptr;

std::shared_ptr<Entry> Register(std::string name, std::string area) {
  auto e = std::make_shared<Entry>();
  e->info.name = std::move(name);
  e->info.area = std::move(area);
  e->info.started = std::chrono::steady_clock::now();
  Registry& r = Reg();
  MutexLock lock(&r.mu);
  e->info.id = r.next_id++;
  r.live.emplace(e->info.id, e);
  return e;
}

void SetTid(Entry* e) {
  Registry& r = Reg();
  MutexLock lock(&r.mu);
  e->info.tid = GetTid();
}

void Unregister(uint64_t id) {
  Registry& r = Reg();
  MutexLock lock(&r.mu);
  r.live.erase(id);
}

[[noreturn]] void Fault(const std::string& task, const std::string& what) {
  TaskFaultHandler handler;
  {
    Registry& r = Reg();
    MutexLock lock(&r.mu);
    handler = r.fault_handler;
  }
  if (handler) {
    handler(task, what);
  } else {
    std::fprintf(stderr, "task \"%s\" ended by an unhandled fault: %s\n", task.c_str(),
                 what.c_str());
    std::fflush(stderr);
  }
  std::_Exit(2);
}

void RunTask(std::shared_ptr<Entry> e, std::function<void()> fn) {
  SetTid(e.get());
  current_entry = e.get();
  // Linux thread names are 15 bytes at most; they help in debuggers and /proc.
  std::string short_name = e->info.name.substr(0, 15);
  pthread_setname_np(pthread_self(), short_name.c_str());
  try {
    fn();
  } catch (const std::exception& ex) {
    Fault(e->info.name, ex.what());
  } catch (...) {
    Fault(e->info.name, "unknown exception");
  }
  fn = nullptr;
  current_entry = nullptr;
  Unregister(e->info.id);
}

// ---------------------------------------------------------------------------------------------
// Stack capture. One request at a time (under the registry mutex): the dumper fills in the
// target thread id, sends the signal with tgkill, and waits on a semaphore with a deadline. The
// handler writes the frames only when the request is still pending and meant for its thread, so a
// late signal after a timeout, or a stray one, writes nothing.

enum RequestState : int { kIdle, kPending, kWriting, kDone, kAbandoned };

constexpr int kMaxFrames = 128;

struct StackRequest {
  std::atomic<int> state{kIdle};
  std::atomic<pid_t> target{0};
  void* frames[kMaxFrames];
  int count = 0;
  sem_t done;
};

StackRequest g_request;
std::atomic<bool> g_handler_ready{false};

int StackSignal() { return SIGRTMIN + 4; }

void StackSignalHandler(int, siginfo_t*, void*) {
  int saved_errno = errno;
  if (g_request.target.load(std::memory_order_acquire) == GetTid()) {
    int expected = kPending;
    if (g_request.state.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) {
      g_request.count = backtrace(g_request.frames, kMaxFrames);
      g_request.state.store(kDone, std::memory_order_release);
      sem_post(&g_request.done);
    }
  }
  errno = saved_errno;
}

void InstallHandlerOnce() {
  if (g_handler_ready.load(std::memory_order_acquire)) return;
  sem_init(&g_request.done, 0, 0);
  // backtrace() loads the unwinder on first use, which allocates: do that here, outside any
  // signal handler.
  void* warm[4];
  backtrace(warm, 4);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = StackSignalHandler;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(StackSignal(), &sa, nullptr);
  g_handler_ready.store(true, std::memory_order_release);
}

// Takes the frames of thread `tid`. Returns false when it did not answer in time.
bool CaptureThread(pid_t tid, std::chrono::milliseconds timeout, std::vector<void*>* out) {
  while (sem_trywait(&g_request.done) == 0) {
  }
  g_request.count = 0;
  g_request.target.store(tid, std::memory_order_release);
  g_request.state.store(kPending, std::memory_order_release);
  if (syscall(SYS_tgkill, getpid(), tid, StackSignal()) != 0) {
    g_request.state.store(kIdle, std::memory_order_release);
    return false;
  }
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  long ns = deadline.tv_nsec + static_cast<long>(timeout.count() % 1000) * 1000000L;
  deadline.tv_sec += timeout.count() / 1000 + ns / 1000000000L;
  deadline.tv_nsec = ns % 1000000000L;
  for (;;) {
    if (sem_clockwait(&g_request.done, CLOCK_MONOTONIC, &deadline) == 0) break;
    if (errno == EINTR) continue;
    // Timed out. If the handler has begun writing, it finishes within moments; otherwise make
    // sure that it never will.
    int expected = kPending;
    if (g_request.state.compare_exchange_strong(expected, kAbandoned, std::memory_order_acq_rel)) {
      return false;
    }
    break;
  }
  // The handler publishes the frames with a release store of kDone (the semaphore alone is not
  // an ordering the race detector sees from inside a signal handler).
  while (g_request.state.load(std::memory_order_acquire) != kDone) sched_yield();
  out->assign(g_request.frames, g_request.frames + g_request.count);
  g_request.state.store(kIdle, std::memory_order_release);
  return true;
}

// "module(mangled+0x1f) [0xaddr]" -> "demangled+0x1f (module) [0xaddr]".
std::string FormatFrame(const char* symbol) {
  std::string s(symbol);
  size_t open = s.find('(');
  size_t plus = s.find('+', open == std::string::npos ? 0 : open);
  size_t close = s.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return s;
  std::string module = s.substr(0, open);
  std::string rest = s.substr(close + 1);
  while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  std::string name, offset;
  if (plus != std::string::npos && plus < close) {
    name = s.substr(open + 1, plus - open - 1);
    offset = s.substr(plus, close - plus);
  } else {
    name = s.substr(open + 1, close - open - 1);
  }
  if (!name.empty()) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled != nullptr) name = demangled;
    std::free(demangled);
  }
  std::string line = name.empty() ? std::string("??") : name;
  line += offset;
  line += " (" + module + ")";
  if (!rest.empty()) line += " " + rest;
  return line;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Task

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.join();
    thread_ = std::move(other.thread_);
    id_ = other.id_;
    name_ = std::move(other.name_);
  }
  return *this;
}

Task::~Task() {
  if (thread_.joinable()) thread_.join();
}

void Task::Join() { thread_.join(); }

void Task::Detach() { thread_.detach(); }

Task StartTask(std::string name, std::string area, std::function<void()> fn) {
  std::shared_ptr<Entry> e = Register(std::move(name), std::move(area));
  Task t;
  t.id_ = e->info.id;
  t.name_ = e->info.name;
  t.thread_ = std::thread(RunTask, std::move(e), std::move(fn));
  return t;
}

void Go(std::string name, std::string area, std::function<void()> fn) {
  StartTask(std::move(name), std::move(area), std::move(fn)).Detach();
}

std::vector<TaskInfo> ListTasks() {
  Registry& r = Reg();
  MutexLock lock(&r.mu);
  std::vector<TaskInfo> out;
  out.reserve(r.live.size());
  for (const auto& [id, e] : r.live) out.push_back(e->info);
  return out;
}

std::string CurrentTaskName() {
  Entry* e = current_entry;
  return e == nullptr ? std::string() : e->info.name;
}

ScopedTaskRegistration::ScopedTaskRegistration(std::string name, std::string area)
    : entry_(Register(std::move(name), std::move(area))) {
  SetTid(entry_.get());
  current_entry = entry_.get();
}

ScopedTaskRegistration::~ScopedTaskRegistration() {
  current_entry = nullptr;
  Unregister(entry_->info.id);
}

void SetTaskFaultHandler(TaskFaultHandler handler) {
  Registry& r = Reg();
  MutexLock lock(&r.mu);
  r.fault_handler = std::move(handler);
}

std::string DumpTaskStacks(const StackDumpOptions& options) {
  Registry& r = Reg();
  MutexLock lock(&r.mu);
  InstallHandlerOnce();
  const pid_t self = GetTid();
  std::string out;
  for (const auto& [id, e] : r.live) {
    if (out.size() >= options.max_bytes) break;
    const TaskInfo& info = e->info;
    if (!out.empty()) out += "\n\n";
    out += "task " + std::to_string(info.id) + " \"" + info.name + "\" [" + info.area + "] tid " +
           std::to_string(info.tid) + ":";
    std::vector<void*> frames;
    bool ok;
    int skip;  // frames of the capture machinery itself
    if (info.tid == 0) {
      out += "\n    (not started yet)";
      continue;
    } else if (info.tid == self) {
      frames.resize(kMaxFrames);
      frames.resize(backtrace(frames.data(), kMaxFrames));
      ok = true;
      skip = 1;  // DumpTaskStacks
    } else {
      ok = CaptureThread(info.tid, options.per_task_timeout, &frames);
      skip = 2;  // the handler and the signal trampoline
    }
    if (!ok) {
      out += "\n    (no stack: the task did not answer within " +
             std::to_string(options.per_task_timeout.count()) + " ms)";
      continue;
    }
    int n = static_cast<int>(frames.size());
    int first = std::min(skip, n);
    int last = std::min(n, first + options.max_frames);
    char** symbols = backtrace_symbols(frames.data() + first, last - first);
    for (int i = first; i < last; ++i) {
      out += "\n    #" + std::to_string(i - first) + " ";
      out += symbols != nullptr ? FormatFrame(symbols[i - first]) : std::string("??");
    }
    std::free(symbols);
    if (last < n) out += "\n    ... " + std::to_string(n - last) + " more frames";
  }
  if (out.size() > options.max_bytes) out.resize(options.max_bytes);
  return out;
}

}  // namespace base
