// File: app/shell/watch/watch.h
//
// Watches one service process id at a time for its exit and says why it ended (`ExitReason`).
// Only the exit of the most recently watched id (`lastPid`) reaches the handler; an older
// process's exit (a service that a newer build replaced) is only logged.
//
//   PidWatcher w(paths::locations().voduExitFile);
//   {
//     SubreaperScope reaper;            // while spawn-daemon runs: its service becomes our child
//     out = runProcess(voduExe, {"spawn-daemon"}, {});
//   }
//   w.watchPid(pid, [](ExitReason r) { ... });   // on the watch's thread
//   ReapOrphans([&](pid_t p) { return w.owns(p); });
//
// How the status is learned on Linux: a pidfd reports the exit. A child (the application is a
// child subreaper while spawn-daemon runs, so the detached service is re-parented to it) is
// reaped with waitid, which gives its wait status. A process that is not our child (started by
// `tamsctl start` or an earlier launch) gives none: then the service's own exit record
// {"pid":N,"status":S} (log/vodu.exit, the last thing it writes) is read, for the same pid only;
// without it the reason is `unknown`.
//
// Every way out of a watch checks `lastPid` and frees the id, so a later process that gets the
// same id can be watched again, and an old id that is already gone never marks a newer service
// as stopped.
//
// Log lines (the application's log): "Watching pid N", "Ignoring pid N exit (R): old pid",
// "Daemon exited: R", and "Error ...: errno" for a failing system call.
//
// Thread safety: every method may be called from any thread.
#ifndef TAMS_APP_SHELL_WATCH_WATCH_H_
#define TAMS_APP_SHELL_WATCH_WATCH_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "app/shell/exitreason/exitreason.h"
#include "base/mutex.h"

namespace app::shell::watch {

using ::app::ExitReason;

// The ids being watched; operations are serialised.
class PidsHolder {
 public:
  bool insert(int64_t pid);  // true when it was absent
  bool remove(int64_t pid);  // true when it was present
  bool contains(int64_t pid);

 private:
  base::Mutex mu_;
  std::set<int64_t> pids_ TAMS_GUARDED_BY(mu_);
};

class PidWatcher {
 public:
  using Log = std::function<void(const std::string&)>;
  // `exit_file`: the service's exit record. `log`: null logs through base::LogInfo.
  explicit PidWatcher(std::string exit_file, Log log = nullptr);
  // Watches are detached and keep the state they share; once this returns no handler runs
  // (one that runs is waited for).
  ~PidWatcher();

  // Starts a watch of `pid` (> 0) unless one runs; returns at once. `onExit` runs at most once,
  // on the watch's thread, and never after the watcher is destroyed.
  void watchPid(int64_t pid, std::function<void(ExitReason)> onExit);

  std::optional<int64_t> lastPid() const;
  bool owns(pid_t pid);  // a watch of it runs
  PidsHolder& pidsHolder();

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
};

// Makes this process a child subreaper for its lifetime (nested scopes count), so that a
// detached process that a child started is re-parented here when that child ends.
class SubreaperScope {
 public:
  SubreaperScope();
  ~SubreaperScope();
  SubreaperScope(const SubreaperScope&) = delete;
  SubreaperScope& operator=(const SubreaperScope&) = delete;
};

// Children of this process that neither the runner nor `owned` claims (orphans re-parented
// here while it was a subreaper) are reaped by pid when they end, each by a task of its own;
// never by waiting for any child, and never one the runner registered by the time it ends.
// Returns how many were found.
int ReapOrphans(const std::function<bool(pid_t)>& owned);

}  // namespace app::shell::watch

#endif  // TAMS_APP_SHELL_WATCH_WATCH_H_
