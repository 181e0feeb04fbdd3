#include "app/shell/watch/watch.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app/shell/process/process.h"
#include "vodu/testutil/testutil.h"

extern char** environ;

namespace app::shell::watch {
namespace {

using namespace std::chrono_literals;
using Kind = ExitReason::Kind;

// A child of the test (not reaped by it: the watch reaps it).
pid_t Spawn(const std::string& script) {
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = -1;
  posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
  return pid;
}

// A process that is not our child: started in the background by a shell that then ends; its id
// is what the shell printed.
pid_t SpawnNonChild(const std::string& script) {
  base::Result<process::ProcessResult> r = process::runProcess(
      "/bin/sh", {"-c", "/bin/sh -c '" + script + "' </dev/null >/dev/null 2>&1 & echo $!"}, {});
  if (!r) return -1;
  return static_cast<pid_t>(std::stol(r->output));
}

class Recorder {
 public:
  PidWatcher::Log log() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.push_back(line);
    };
  }
  std::function<void(ExitReason)> handler() {
    return [this](ExitReason r) {
      std::lock_guard<std::mutex> l(mu_);
      reasons_.push_back(r);
    };
  }
  bool WaitLine(const std::string& line, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Count(line) > 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  int Count(const std::string& line) {
    std::lock_guard<std::mutex> l(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  std::vector<ExitReason> reasons() {
    std::lock_guard<std::mutex> l(mu_);
    return reasons_;
  }
  std::string all() {
    std::lock_guard<std::mutex> l(mu_);
    std::string s;
    for (auto& x : lines_) s += x + "\n";
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<ExitReason> reasons_;
};

TEST(ExitReason, Texts) {
  const struct {
    ExitReason r;
    const char* text;
  } cases[] = {
      {ExitReason::Status(0), "status 0"},
      {ExitReason::Status(96), "status 96"},
      {ExitReason::Status(1), "failed to start"},
      {ExitReason::Status(2), "fatal error"},
      {ExitReason::Status(101), "kernel panic"},
      {ExitReason::Status(103), "VM not responding"},
      {ExitReason::Status(104), "data is corrupted"},
      {ExitReason::Signal(9), "killed (SIGKILL)"},
      {ExitReason::Signal(15), "signal 15"},
      {ExitReason::Unknown(), "unknown status"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.Text(), c.text);
}

TEST(PidWatcher, ReasonsFromRealProcesses) {
  const struct {
    const char* script;
    Kind kind;
    int value;  // the status of kStatus, the signal of kSignal; 0 for the named cases
  } cases[] = {
      {"exit 0", Kind::kStatus, 0},           {"exit 1", Kind::kLogFatal, 0},
      {"exit 2", Kind::kRuntimeFault, 0},     {"exit 96", Kind::kStatus, 96},
      {"exit 101", Kind::kKernelPanic, 0},    {"exit 103", Kind::kHealthCheck, 0},
      {"exit 104", Kind::kDataCorruption, 0}, {"kill -9 $$", Kind::kKilled, 0},
      {"kill -15 $$", Kind::kSignal, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Recorder rec;
    PidWatcher w("/nonexistent/vodu.exit", rec.log());
    pid_t pid = Spawn(std::string("sleep 0.2; ") + c.script);
    ASSERT_GT(pid, 0);
    w.watchPid(pid, rec.handler());
    for (int i = 0; i < 2000 && rec.reasons().empty(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(rec.reasons().empty()) << rec.all();
    ASSERT_TRUE(rec.WaitLine("Daemon exited: " + rec.reasons().at(0).Text())) << rec.all();
    ASSERT_EQ(rec.reasons().size(), 1u);
    EXPECT_EQ(rec.reasons()[0].kind, c.kind);
    EXPECT_EQ(rec.reasons()[0].value, c.value);
    EXPECT_EQ(rec.Count("Watching pid " + std::to_string(pid)), 1);
  }
}

TEST(PidWatcher, OnlyTheLastPidReachesTheHandler) {
  Recorder rec;
  PidWatcher w("/nonexistent/vodu.exit", rec.log());
  pid_t a = Spawn("sleep 0.3; exit 0");
  pid_t b = Spawn("sleep 0.8; exit 101");
  w.watchPid(a, rec.handler());
  w.watchPid(a, rec.handler());  // again: nothing new
  w.watchPid(b, rec.handler());
  EXPECT_EQ(w.lastPid(), b);
  ASSERT_TRUE(rec.WaitLine("Ignoring pid " + std::to_string(a) + " exit (status 0): old pid"))
      << rec.all();
  ASSERT_TRUE(rec.WaitLine("Daemon exited: kernel panic")) << rec.all();
  EXPECT_EQ(rec.Count("Watching pid " + std::to_string(a)), 1);
  EXPECT_EQ(rec.Count("Daemon exited: status 0"), 1);
  ASSERT_EQ(rec.reasons().size(), 1u);
  EXPECT_EQ(rec.reasons()[0].kind, Kind::kKernelPanic);
  // Both ids are free again.
  for (int i = 0; i < 200 && (w.owns(a) || w.owns(b)); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(w.owns(a));
  EXPECT_FALSE(w.owns(b));
}

// The application ends while its service still runs: the watch outlives the watcher, and the
// handler (which reaches the view model and the main loop, both gone by then) must not run.
TEST(PidWatcher, NoHandlerRunsOnceTheWatcherIsGone) {
  Recorder rec;
  pid_t p = Spawn("sleep 0.3; exit 3");
  {
    PidWatcher w("/nonexistent/vodu.exit", rec.log());
    w.watchPid(p, rec.handler());
    ASSERT_TRUE(rec.WaitLine("Watching pid " + std::to_string(p))) << rec.all();
  }
  ASSERT_TRUE(rec.WaitLine("Daemon exited: status 3")) << rec.all();
  EXPECT_TRUE(rec.reasons().empty());
}

TEST(PidWatcher, AVanishedPidIsUnknownAndFreed) {
  Recorder rec;
  PidWatcher w("/nonexistent/vodu.exit", rec.log());
  pid_t gone = Spawn("exit 0");
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  w.watchPid(gone, rec.handler());
  for (int i = 0; i < 400 && rec.reasons().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(rec.reasons().size(), 1u);
  EXPECT_EQ(rec.reasons()[0], ExitReason::Unknown());
  for (int i = 0; i < 200 && w.owns(gone); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(w.owns(gone));
  EXPECT_EQ(rec.Count("Daemon exited: unknown status"), 0) << rec.all();
  // Freed: the same id can be watched again.
  w.watchPid(gone, rec.handler());
  for (int i = 0; i < 400 && rec.reasons().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rec.reasons().size(), 2u);
  EXPECT_EQ(rec.Count("Watching pid " + std::to_string(gone)), 2);
}

TEST(PidWatcher, ANonChildReadsTheServicesExitRecord) {
  vodu::testutil::TempDir dir;
  const std::string file = dir.path() + "/vodu.exit";
  struct Case {
    const char* name;
    bool write;
    bool same_pid;
    Kind kind;
    int value;
  } cases[] = {
      {"record of this pid", true, true, Kind::kStatus, 0},
      {"record of another pid", true, false, Kind::kUnknown, 0},
      {"no record", false, false, Kind::kUnknown, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(file.c_str());
    Recorder rec;
    PidWatcher w(file, rec.log());
    pid_t pid = SpawnNonChild("sleep 0.5; exit 9");
    ASSERT_GT(pid, 0);
    if (c.write) {
      std::ofstream(file) << "{\"pid\":" << (c.same_pid ? pid : pid + 100000) << ",\"status\":0}";
    }
    w.watchPid(pid, rec.handler());
    ASSERT_TRUE(
        rec.WaitLine("Daemon exited: " + (c.kind == Kind::kUnknown ? std::string("unknown status")
                                                                   : std::string("status 0"))))
        << rec.all();
    ASSERT_EQ(rec.reasons().size(), 1u);
    EXPECT_EQ(rec.reasons()[0].kind, c.kind);
  }
}

TEST(PidWatcher, AsASubreaperTheDetachedGrandchildsStatusIsSeen) {
  Recorder rec;
  PidWatcher w("/nonexistent/vodu.exit", rec.log());
  pid_t pid;
  pid_t orphan;
  {
    SubreaperScope reaper;
    pid = SpawnNonChild("sleep 0.4; exit 5");
    orphan = SpawnNonChild("sleep 0.4; exit 0");
  }
  ASSERT_GT(pid, 0);
  w.watchPid(pid, rec.handler());
  // The other orphan is nobody's: reaped by pid, so it leaves no zombie.
  EXPECT_EQ(ReapOrphans([&](pid_t p) { return w.owns(p); }), 1);
  ASSERT_TRUE(rec.WaitLine("Daemon exited: status 5")) << rec.all();
  struct stat st;
  std::string proc = "/proc/" + std::to_string(orphan);
  for (int i = 0; i < 400 && stat(proc.c_str(), &st) == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_NE(stat(proc.c_str(), &st), 0) << "the orphan stayed as a zombie";
}

// This process's children, from every thread's list.
std::set<pid_t> Children() {
  std::set<pid_t> kids;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return kids;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/children");
    for (pid_t p; f >> p;) kids.insert(p);
  }
  closedir(d);
  return kids;
}

// Every way the runner starts a program, with a reaper of orphans looking all the time: each
// owner gets its own child's status, as none of them is taken from under it, and a child that
// the runner did not start (a program started the other way) is taken, so that once all have
// ended no child and no zombie is left.
TEST(ReapOrphans, TakesNoneOfTheRunnersChildrenButEveryOther) {
  const std::set<pid_t> before = Children();
  const pid_t other = Spawn("sleep 0.3; exit 0");
  ASSERT_GT(other, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread reaper([&] {
    while (!stop.load()) {
      ReapOrphans([&](pid_t p) { return p == other; });
      ++rounds;
      std::this_thread::sleep_for(1ms);
    }
  });
  struct Case {
    const char* name;
    std::function<int32_t()> run;  // the status its owner saw
    int32_t want;
  };
  auto status_of = [](base::Result<process::ProcessResult> r) { return r ? r->status : -100; };
  const std::vector<Case> cases = {
      {"run",
       [&] {
         return status_of(process::runProcess("/bin/sh", {"-c", "exit 7"}, {}));
       },
       7},
      {"run with a time limit",
       [&] {
         return status_of(
             process::runProcess("/bin/sh", {"-c", "sleep 0.01; exit 4"}, {}, {.timeout = 10s}));
       },
       4},
      {"run with its own error pipe",
       [&] {
         base::Result<process::ProcessResult> r = process::runProcess(
             "/bin/sh", {"-c", "echo out; echo err >&2; exit 9"}, {}, {.separate_error = true});
         if (!r || r->output != "out\n" || r->error_output != "err\n") return -101;
         return r->status;
       },
       9},
      {"spawned",
       [&] {
         base::Result<process::SpawnedProcess> p =
             process::spawnProcess("/bin/sh", {"-c", "sleep 0.01; exit 6"}, {}, 2);
         if (!p) return -100;
         for (int i = 0; i < 2000; ++i) {
           if (std::optional<process::SpawnedExit> e = process::reapProcess(*p)) return e->status;
           std::this_thread::sleep_for(1ms);
         }
         return -102;
       },
       6},
      {"detached",
       [&] {
         base::Status s = process::startDetached({"sh", "-c", "sleep 0.01"});
         return s ? 0 : -100;
       },
       0},
  };
  for (int round = 0; round < 20; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.run(), c.want);
    }
  }
  stop = true;
  reaper.join();
  EXPECT_GT(rounds.load(), 10) << "the reaper looked";
  // The other child is nobody's: the reaper takes it.
  EXPECT_GE(ReapOrphans([](pid_t) { return false; }), 1);
  std::set<pid_t> left;
  for (int i = 0; i < 1000; ++i) {
    left.clear();
    for (pid_t p : Children()) {
      if (before.count(p) == 0) left.insert(p);
    }
    if (left.empty()) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " children left, the first " << *left.begin();
}

}  // namespace
}  // namespace app::shell::watch
