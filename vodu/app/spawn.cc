// spawn-daemon: starts the service detached when the right one is not already running, and
// prints its process id as the only line on standard output.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "base/task.h"
#include "vodu/app/app.h"
#include "vodu/conf/conf.h"
#include "vodu/errorx/errorx.h"
#include "vodu/flock/flock.h"
#include "vodu/vmclient/vmclient.h"

extern char** environ;

namespace vodu::app {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// How long a lock holder that has not yet written vodu.version is given to write it: it holds
// the lock from early in start-up and writes the file right after emptying the run directory.
constexpr milliseconds kVersionWait{10000};
// How long to wait for the spawned service to take the lock (it may wait up to 10 s for an old
// service to let go of it).
constexpr milliseconds kLockTakeWait{12000};
constexpr milliseconds kPoll{20};

[[noreturn]] void Fault(const std::string& text) {
  std::string out = text + "\n\n" + base::DumpTaskStacks() + "\n";
  fwrite(out.data(), 1, out.size(), stderr);
  fflush(stderr);
  _exit(2);
}

// A path the command cannot go without: its text at fatal level, as the service's refusals
// are, and status 1.
[[noreturn]] void Refused(const base::Error& err) {
  errorx::LogRefusal(err);
  fflush(stdout);
  fflush(stderr);
  _exit(1);
}

template <class T>
T OrRefused(base::Result<T> r) {
  if (!r) Refused(r.error());
  return std::move(*r);
}

[[noreturn]] void PrintPidAndExit(pid_t pid) {
  printf("%d\n", static_cast<int>(pid));
  fflush(stdout);
  _exit(0);
}

std::optional<std::string> ReadVersion(const std::string& run_dir) {
  std::ifstream in(run_dir + "/vodu.version", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string WantedBuildId(const std::optional<std::string>& arg) {
  if (arg) return *arg;
  base::Result<std::string> id = CurrentBuildId();
  if (!id) Fault(id.error().message());
  return *id;
}

base::Status TryStopOld() {
  base::Result<std::unique_ptr<vmclient::VmClient>> c = vmclient::NewClient();
  if (!c) return c.error();
  return (*c)->SyntheticStopOrKill();
}

// Returns the build id taken for the comparison when an old service was stopped.
base::Result<std::optional<std::string>> MaybeStopOld(const std::optional<std::string>& arg,
                                                      const std::string& run_dir) {
  const std::string lock = OrRefused(conf::VoduLockFile());
  base::Result<pid_t> pid = flock::ReadPid(lock);
  if (!pid) Fault(pid.error().message());
  if (*pid != 0) {
    std::string want = WantedBuildId(arg);
    std::optional<std::string> version = ReadVersion(run_dir);
    // A holder that is still starting may not have written the file yet: give it the time to,
    // rather than stopping (or killing) a service of the very build we want.
    auto deadline = Clock::now() + kVersionWait;
    while (!version && Clock::now() < deadline) {
      std::this_thread::sleep_for(kPoll);
      base::Result<pid_t> now = flock::ReadPid(lock);
      if (!now || *now != *pid) break;
      version = ReadVersion(run_dir);
    }
    if (version && *version == want) PrintPidAndExit(*pid);
    TAMS_RETURN_IF_ERROR(TryStopOld());
    return std::optional<std::string>(want);
  }
  if (vmclient::IsRunning()) {
    base::Status st = TryStopOld();
    if (!st) Fault(st.error().message());
  }
  return std::optional<std::string>();
}

}  // namespace

int RunSpawnDaemon(int argc, char** argv) {
  std::optional<std::string> arg;
  if (argc > 2) arg = argv[2];

  // The run and log directories are made first: one that cannot be refuses the command before
  // any service is stopped.
  const std::string run_dir = OrRefused(conf::RunDir());
  const std::string log = OrRefused(conf::LogDir()) + "/vodu.log";
  std::optional<std::string> stopped_id;
  for (int attempt = 0;; ++attempt) {
    base::Result<std::optional<std::string>> r = MaybeStopOld(arg, run_dir);
    if (r) {
      stopped_id = *r;
      break;
    }
    if (attempt >= 1) Fault(r.error().message());
  }
  std::string build_id = stopped_id ? *stopped_id : WantedBuildId(arg);

  base::Result<std::string> exe = ExecutablePath();
  if (!exe) Fault(exe.error().message());

  if (rename(log.c_str(), (log + ".1").c_str()) != 0 && errno != ENOENT) {
    Fault("rotate log: " + std::string(strerror(errno)));
  }
  base::UniqueFd fd(open(log.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) Fault("open log: " + std::string(strerror(errno)));

  std::vector<std::string> args{*exe, "vodu", "-build-id", build_id, "-handoff"};
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fd.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, fd.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  pid_t child = 0;
  int rc = posix_spawn(&child, exe->c_str(), &fa, &attr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  fd.reset();
  if (rc != 0) Fault("start service: " + std::string(strerror(rc)));

  // Wait until the child holds the service lock (or has ended), so that a spawn-daemon run right
  // after this one finds it as the holder instead of starting yet another service.
  const std::string lock = OrRefused(conf::VoduLockFile());
  auto deadline = Clock::now() + kLockTakeWait;
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) break;
    base::Result<pid_t> holder = flock::ReadPid(lock);
    if (holder && *holder == child) break;
    std::this_thread::sleep_for(kPoll);
  }
  PrintPidAndExit(child);
}

}  // namespace vodu::app
