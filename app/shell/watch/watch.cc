/*
 * Waits for processes to end, turns each end into an ExitReason, and reaps orphaned children that
 * nobody else claims. watchPid claims an id and starts a detached task, which holds the shared
 * state itself and so may outlive the watcher. The task waits on a pidfd, then takes the reason
 * from the wait status or, for a process that is not a child, from the exit record. Call watchPid
 * before ReapOrphans: an id not yet claimed counts as an orphan, and its status could be reaped
 * away from the watch.
 */
#include "app/shell/watch/watch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "app/shell/process/process.h"
#include "base/fd.h"
#include "base/jsonfield/jsonfield.h"
#include "base/log.h"
#include "base/task.h"

namespace app::shell::watch {

// Test and claim are one step under the lock, so of two threads that insert the same id only one
// gets true.
bool PidsHolder::insert(int64_t pid) {
  base::MutexLock l(&mu_);
  return pids_.insert(pid).second;
}
bool PidsHolder::remove(int64_t pid) {
  base::MutexLock l(&mu_);
  return pids_.erase(pid) > 0;
}
bool PidsHolder::contains(int64_t pid) {
  base::MutexLock l(&mu_);
  return pids_.count(pid) > 0;
}

namespace {

// The service's exit record, as it writes it.
struct ExitRecord {
  int64_t pid = 0;
  int status = 0;
};
TAMS_JSON_RECORD(ExitRecord) {
  static const base::jsonfield::RecordTable& t = base::jsonfield::Table<ExitRecord>("ExitRecord")
                                                     .Field("pid", &ExitRecord::pid)
                                                     .Field("status", &ExitRecord::status)
                                                     .Build();
  return t;
}

// A record that is absent, malformed or written for another id gives unknown. The id check keeps a
// record left by an earlier service from being taken for this one: {"pid":12,"status":0} says
// nothing about 13.
ExitReason FromExitFile(const std::string& path, int64_t pid) {
  std::ifstream f(path);
  if (!f) return ExitReason::Unknown();
  std::string text(4096, '\0');
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the stream's fail state, so gcount tells how much was
  // read.
  text.resize(static_cast<size_t>(f.gcount()));
  ExitRecord r;
  if (!base::jsonfield::Parse(text, r, 4096, {.rules = base::jsonfield::kStrict})) {
    return ExitReason::Unknown();
  }
  if (r.pid != pid) return ExitReason::Unknown();
  return ExitReason::Status(r.status);
}

}  // namespace

// Owned jointly by the watcher and its running tasks. exit_file and log are set before the first
// task starts and only read afterwards, so they need no lock.
struct PidWatcher::Shared {
  std::string exit_file;
  Log log;
  PidsHolder pids;
  std::atomic<int64_t> last_pid{0};  // 0: none yet
  // Held while a handler runs; `closed` once the watcher is gone, after which no handler runs:
  // what the handlers reach (the view model, the main loop) ends with the watcher's owner.
  base::Mutex mu;
  bool closed TAMS_GUARDED_BY(mu) = false;
};

PidWatcher::PidWatcher(std::string exit_file, Log log) : s_(std::make_shared<Shared>()) {
  s_->exit_file = std::move(exit_file);
  s_->log = log ? std::move(log) : Log([](const std::string& line) { base::LogInfo(line); });
}

// Taking mu waits for a handler in progress. Tasks go on waiting and logging after this, so
// whatever `log` captures must outlive them too.
PidWatcher::~PidWatcher() {
  base::MutexLock l(&s_->mu);
  s_->closed = true;
}

std::optional<int64_t> PidWatcher::lastPid() const {
  int64_t p = s_->last_pid.load();
  return p == 0 ? std::nullopt : std::optional<int64_t>(p);
}
bool PidWatcher::owns(pid_t pid) { return s_->pids.contains(pid); }
PidsHolder& PidWatcher::pidsHolder() { return s_->pids; }

void PidWatcher::watchPid(int64_t pid, std::function<void(ExitReason)> onExit) {
  // The upper bound keeps the id within pid_t; refusing 0 leaves it free to mean "none yet" in
  // last_pid.
  if (pid <= 0 || pid > INT32_MAX) return;
  // A second call for an id under watch ends here: its onExit is dropped and last_pid stays as it
  // was.
  if (!s_->pids.insert(pid)) return;
  // Stored before the task starts, or a quick exit could be taken for an old pid's.
  s_->last_pid.store(pid);
  std::shared_ptr<Shared> s = s_;
  base::Go(
      "service watch " + std::to_string(pid), "app/shell/watch",
      [s, pid, onExit = std::move(onExit)] {
        s->log("Watching pid " + std::to_string(pid));
        // Every way out frees the id, after the old-pid check.
        auto finish = [&](ExitReason r, bool exited_line) {
          // With 100 watched and then 200, the exit of 100 finds 200 here and is only logged.
          if (s->last_pid.load() != pid) {
            s->log("Ignoring pid " + std::to_string(pid) + " exit (" + r.Text() + "): old pid");
          } else {
            // Held across onExit, which is what makes the destructor wait for it.
            base::MutexLock l(&s->mu);
            if (!s->closed) onExit(r);
          }
          if (exited_line) s->log("Daemon exited: " + r.Text());
          // Freed last: until the handler has returned, another watch of the same id is turned
          // away.
          s->pids.remove(pid);
        };
        base::UniqueFd fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
        if (!fd.valid()) {
          if (errno == ESRCH) {
            // The process was gone before the watch could open it, so the reason is unknown and
            // the exit record is not read.
            finish(ExitReason::Unknown(), false);
            return;
          }
          s->log("Error opening pidfd: " + std::to_string(errno));
          // This failure does not show that the process ended, so the id is freed without calling
          // onExit.
          s->pids.remove(pid);
          return;
        }
        for (;;) {
          pollfd p{fd.get(), POLLIN, 0};
          int r = poll(&p, 1, -1);
          if (r > 0) break;
          // With no timeout poll returns only on an event or an error; an interrupting signal just
          // starts the wait again.
          if (r < 0 && errno != EINTR) {
            s->log("Error waiting for pidfd: " + std::to_string(errno));
            s->pids.remove(pid);
            return;
          }
        }
        siginfo_t si{};
        ExitReason reason = ExitReason::Unknown();
        // Reaps the process if it is our child. An exit with code 3 becomes Status(3), a SIGKILL
        // becomes Signal(9), as si_status holds the code or the signal number depending on
        // si_code.
        if (waitid(static_cast<idtype_t>(P_PIDFD), fd.get(), &si, WEXITED) == 0) {
          reason = si.si_code == CLD_EXITED ? ExitReason::Status(si.si_status)
                                            : ExitReason::Signal(si.si_status);
        } else if (errno == ECHILD) {
          // Not our child: the kernel keeps its status for its parent only.
          reason = FromExitFile(s->exit_file, pid);
        } else {
          s->log("Error reaping pid: " + std::to_string(errno));
        }
        finish(reason, true);
      });
}

namespace {
base::Mutex subreaper_mu;
int subreaper_depth TAMS_GUARDED_BY(subreaper_mu) = 0;
}  // namespace

SubreaperScope::SubreaperScope() {
  // The subreaper setting belongs to the whole process, so only the step from 0 to 1 sets it and
  // only the one from 1 to 0 clears it. The lock covers prctl as well, keeping count and setting
  // in step.
  base::MutexLock l(&subreaper_mu);
  if (subreaper_depth++ == 0) prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

SubreaperScope::~SubreaperScope() {
  base::MutexLock l(&subreaper_mu);
  if (--subreaper_depth == 0) prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

int ReapOrphans(const std::function<bool(pid_t)>& owned) {
  std::set<pid_t> kids;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // The kernel lists children per thread, so the lists of all threads are merged.
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/children");
    for (pid_t p; f >> p;) kids.insert(p);
  }
  closedir(d);
  int n = 0;
  for (pid_t p : kids) {
    if (process::IsRunnerChild(p) || owned(p)) continue;
    ++n;
    base::Go("orphan reaper " + std::to_string(p), "app/shell/watch", [p] {
      // Waits for the end without reaping, then reaps under the runner's lock: the list read
      // above may be stale, and its pid by now a child the runner started and waits for.
      siginfo_t si{};
      int r;
      // WNOWAIT leaves the ended child a zombie, which keeps its pid from being reused before the
      // reaping below.
      while ((r = waitid(P_PID, static_cast<id_t>(p), &si, WEXITED | WNOWAIT)) != 0 &&
             errno == EINTR) {
      }
      if (r == 0) process::ReapUnlessRunnerChild(p);
    });
  }
  return n;
}

}  // namespace app::shell::watch
