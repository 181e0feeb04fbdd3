/*
 * Starts other programs, collects their output and exit status, and keeps track of which children
 * belong to this runner. The launches all go through Spawn, which registers the pid under
 * children_mu; the code that reaps a child calls Unregister afterwards. runProcess waits for the
 * end, spawnProcess leaves polling and reaping to the caller, and startDetached hands the reaping
 * to a background task. Code elsewhere that reaps children must go through ReapUnlessRunnerChild,
 * or it could take an exit status that one of these is waiting for.
 */
#include "app/shell/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/task_core.h"

// POSIX leaves this declaration to the program; BuildArgv copies the inherited environment from
// it.
extern char** environ;

namespace app::shell::process {
namespace {

// Limit per stream, 16777216 bytes. Output beyond it is still read, but just counted.
constexpr size_t kMaxOutput = 16 << 20;

base::Mutex children_mu;
// A multiset: a pid reaped but not yet unregistered may already be a new child's.
std::multiset<pid_t> children TAMS_GUARDED_BY(children_mu);

// Gives -1 where the kernel refuses, and the callers then fall back to the plain pid.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Exit code 9 and death by SIGKILL both give 9 here; reapProcess looks at si_code as well to tell
// them apart.
int32_t StatusOf(const siginfo_t& si) {
  return si.si_status;  // the exit code, or the signal for CLD_KILLED and CLD_DUMPED
}

}  // namespace

// Copies well-formed sequences and replaces a byte that starts none with U+FFFD, then tries again
// at the next byte. For the bytes 61 C3 28, the 61 is kept, C3 announces two bytes but 28 is no
// continuation, so C3 is replaced and 28 is kept as "(".
std::string ToValidUtf8(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  size_t i = 0;
  while (i < b.size()) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    // The leading bits give the sequence length: E2 >> 4 is 14, so three bytes. A stray
    // continuation byte or one from F8 upwards gives 0, which is invalid.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= b.size();
    for (size_t k = 1; ok && k < n; ++k) {
      ok = (static_cast<unsigned char>(b[i + k]) & 0xC0) == 0x80;
    }
    if (ok && n > 1) {
      // The mask keeps the payload bits of the first byte, and later bytes add six each. E2 82 AC
      // gives 2, then 82, then 20AC in hexadecimal.
      uint32_t cp = c & (0x7F >> n);
      for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(b[i + k]) & 0x3F);
      // Indexed by length, the smallest code point that needs that many bytes. C0 80 decodes to 0,
      // below 0x80, and is refused as overlong; the next line also refuses surrogates and values
      // above 0x10FFFF.
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[n] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok) {
      out.append(b.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool IsRunnerChild(pid_t pid) {
  base::MutexLock l(&children_mu);
  return children.count(pid) > 0;
}

// Reaps a child that has ended, unless it is registered here. The lock covers both the check and
// the wait, so Spawn cannot register this pid in between.
bool ReapUnlessRunnerChild(pid_t pid) {
  base::MutexLock l(&children_mu);
  if (children.count(pid) > 0) return false;
  // WNOHANG keeps the lock from being held while a child runs. In that case waitid also returns 0
  // but si_pid stays 0, so the pid has to be compared.
  siginfo_t si{};
  return waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG) == 0 && si.si_pid == pid;
}

namespace {

// The pointer vectors refer to the strings in args and env, so a copy of this struct would still
// point into the original.
struct Argv {
  std::vector<std::string> args, env;
  std::vector<char*> argv, envp;
};

void BuildArgv(Argv& a, const std::string& executable, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& env) {
  a.args.push_back(executable);
  a.args.insert(a.args.end(), arguments.begin(), arguments.end());
  // Pointers are taken once args is complete, since a growing vector may move its strings.
  for (auto& s : a.args) a.argv.push_back(s.data());
  a.argv.push_back(nullptr);
  // Inherited variables that env names are left out, so no name appears twice. With PATH=/bin and
  // HOME=/h inherited and PATH set to /x in env, the child gets HOME=/h and PATH=/x.
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string name(kv.substr(0, kv.find('=')));
    if (env.count(name) == 0) a.env.emplace_back(kv);
  }
  for (const auto& [k, v] : env) a.env.push_back(k + "=" + v);
  for (auto& e : a.env) a.envp.push_back(e.data());
  a.envp.push_back(nullptr);
}

// Where a child's standard streams go and how it is started.
struct SpawnSpec {
  int in = -1;   // -1: inherited
  int out = -1;  // -1: inherited
  int err = -1;  // -1: as `out`
  // The child leads a new process group whose id is its pid, so that runProcess can kill its
  // descendants with it.
  bool own_group = false;
  bool own_session = false;
  bool search_path = false;  // a name without a slash is looked up on PATH
};

// posix_spawn as `spec` says; the pid is registered as the runner's child before any reaper
// can see it. Returns 0 or the launch's errno.
int Spawn(const std::string& executable, const std::vector<std::string>& arguments,
          const std::map<std::string, std::string>& env, const SpawnSpec& spec, pid_t* pid) {
  Argv a;
  BuildArgv(a, executable, arguments, env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (spec.in >= 0) posix_spawn_file_actions_adddup2(&fa, spec.in, 0);
  if (spec.out >= 0) posix_spawn_file_actions_adddup2(&fa, spec.out, 1);
  // Standard error follows standard output unless it has its own target; with neither set, both
  // are inherited.
  const int err = spec.err >= 0 ? spec.err : spec.out;
  if (err >= 0) posix_spawn_file_actions_adddup2(&fa, err, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, def;
  // The child starts with no signal blocked, whatever the calling thread blocks.
  sigemptyset(&none);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);  // an ignored SIGPIPE would be inherited through exec
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.own_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (spec.own_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &def);
  // Group 0 means the child's own pid. It takes effect only with the SETPGROUP flag above.
  posix_spawnattr_setpgroup(&attr, 0);
  int rc;
  {
    // Launch and registration share one lock, so a child that ends at once cannot be seen by
    // ReapUnlessRunnerChild before it is registered.
    base::MutexLock l(&children_mu);
    rc = spec.search_path
             ? posix_spawnp(pid, executable.c_str(), &fa, &attr, a.argv.data(), a.envp.data())
             : posix_spawn(pid, executable.c_str(), &fa, &attr, a.argv.data(), a.envp.data());
    if (rc == 0) children.insert(*pid);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

void Unregister(pid_t pid) {
  base::MutexLock l(&children_mu);
  // Erasing through the iterator removes one entry. Erasing by value would also drop the entry of
  // a new child that was given the same pid.
  auto it = children.find(pid);
  if (it != children.end()) children.erase(it);
}

}  // namespace

// Returns without waiting. The caller has to call reapProcess until it yields an exit, or the
// child stays registered and unreaped. output_fd receives both output streams.
base::Result<SpawnedProcess> spawnProcess(const std::string& executable,
                                          const std::vector<std::string>& arguments,
                                          const std::map<std::string, std::string>& env,
                                          int output_fd) {
  pid_t pid = 0;
  int rc = Spawn(executable, arguments, env, {.out = output_fd}, &pid);
  if (rc != 0) return base::Error::FromErrno(rc, "launch " + executable);
  SpawnedProcess p;
  p.pid = pid;
  p.pidfd.reset(PidfdOpen(pid));
  return p;
}

// Never blocks. It gives nothing while the process runs, when the wait fails, or after an earlier
// call has already reaped it.
std::optional<SpawnedExit> reapProcess(SpawnedProcess& p) {
  if (p.pid <= 0) return std::nullopt;
  siginfo_t si{};
  int r = p.pidfd.valid()
              ? waitid(static_cast<idtype_t>(P_PIDFD), p.pidfd.get(), &si, WEXITED | WNOHANG)
              : waitid(P_PID, p.pid, &si, WEXITED | WNOHANG);
  if (r != 0 || si.si_pid == 0) return std::nullopt;
  Unregister(p.pid);
  // Marks the process as gone, so later calls of reapProcess and killProcess do nothing.
  p.pid = 0;
  return SpawnedExit{StatusOf(si), si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED};
}

// Sends the signal but does not reap. The pidfd is preferred because it stays bound to this
// process, while a pid may be given to another.
void killProcess(const SpawnedProcess& p) {
  if (p.pid <= 0) return;
  if (p.pidfd.valid()) {
    syscall(SYS_pidfd_send_signal, p.pidfd.get(), SIGKILL, nullptr, 0);
  } else {
    kill(p.pid, SIGKILL);
  }
}

// Collects output and exit status in one poll loop, under an optional deadline. A non-zero status
// is an ordinary result here; errors are a failed pipe or launch and a timeout.
base::Result<ProcessResult> runProcess(const std::string& executable,
                                       const std::vector<std::string>& arguments,
                                       const std::map<std::string, std::string>& env,
                                       RunOptions options) {
  // The pipes: [0] standard output (and standard error unless separate), [1] standard error.
  struct Reader {
    base::UniqueFd rd;
    std::string out;
    size_t dropped = 0;
    // True from the start, so the second reader counts as finished when standard error has no pipe
    // of its own.
    bool eof = true;
  };
  Reader readers[2];
  base::UniqueFd writers[2];
  const int npipes = options.separate_error ? 2 : 1;
  for (int i = 0; i < npipes; ++i) {
    int p[2];
    // Close-on-exec keeps the write ends out of programs started meanwhile by other threads, which
    // would otherwise hold the pipe open and delay its end.
    if (pipe2(p, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
    readers[i].rd.reset(p[0]);
    readers[i].eof = false;
    writers[i].reset(p[1]);
  }
  pid_t pid = 0;
  int rc = Spawn(executable, arguments, env,
                 {.out = writers[0].get(),
                  .err = writers[1].valid() ? writers[1].get() : -1,
                  .own_group = options.timeout.count() > 0},
                 &pid);
  for (base::UniqueFd& w : writers)
    w.reset();  // a pipe ends when the program and its heirs close it
  if (rc != 0) return base::Error::FromErrno(rc, "launch " + executable);

  base::UniqueFd pidfd(PidfdOpen(pid));
  std::optional<int32_t> status;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool timed_out = false;
  char buf[65536];
  // With 0 this blocks until the child ends, with WNOHANG it only looks. status stays empty unless
  // the child was really reaped.
  auto reap = [&](int wait_flags) {
    siginfo_t si{};
    int r = pidfd.valid()
                ? waitid(static_cast<idtype_t>(P_PIDFD), pidfd.get(), &si, WEXITED | wait_flags)
                : waitid(P_PID, pid, &si, WEXITED | wait_flags);
    if (r == 0 && si.si_pid != 0) status = StatusOf(si);
  };
  auto all_eof = [&] { return readers[0].eof && readers[1].eof; };
  // Both conditions are needed: a program may close its output and run on, or end while a
  // descendant still holds the pipe. Without a timeout, such a descendant keeps this loop waiting.
  while (!(all_eof() && status)) {
    pollfd fds[3];
    Reader* polled[3] = {};
    nfds_t n = 0;
    for (Reader& rd : readers) {
      if (rd.eof) continue;
      polled[n] = &rd;
      fds[n++] = {rd.rd.get(), POLLIN, 0};
    }
    // A pidfd becomes readable when the process ends and stays so, hence it is left out once the
    // status is known; otherwise poll would return at once each time. poll ignores an entry of -1.
    if (!status) fds[n++] = {pidfd.valid() ? pidfd.get() : -1, POLLIN, 0};
    int wait_ms = -1;
    if (!pidfd.valid() && !status) wait_ms = 50;  // no pidfd: poll for the exit
    if (options.timeout.count() > 0) {
      // Rounded up, because 0.4 ms left would otherwise become 0 and the loop would spin until the
      // deadline.
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      int l = static_cast<int>(std::max<int64_t>(0, left.count()));
      wait_ms = wait_ms < 0 ? l : std::min(wait_ms, l);
    }
    int r = poll(fds, n, wait_ms);
    if (r < 0 && errno != EINTR) break;
    // Checked whether or not output arrived, so a program that keeps writing cannot extend its
    // time.
    if (options.timeout.count() > 0 && std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      // The negative pid addresses the group made through own_group, so descendants that stayed in
      // it end as well.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      if (!status) reap(0);
      break;
    }
    // Read only what poll reported: a read of the (blocking) pipe after a poll that timed out
    // would wait for the program instead of for the deadline.
    for (nfds_t i = 0; r > 0 && i < n; ++i) {
      Reader* rd = polled[i];
      if (rd == nullptr || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t got = read(rd->rd.get(), buf, sizeof buf);
      if (got == 0) {
        rd->eof = true;
      } else if (got > 0) {
        // With 16777000 bytes held and 500 read, 216 are kept and 284 are counted as dropped.
        // Reading goes on past the limit because the program would block on a full pipe.
        size_t keep =
            std::min(static_cast<size_t>(got), kMaxOutput - std::min(kMaxOutput, rd->out.size()));
        rd->out.append(buf, keep);
        rd->dropped += static_cast<size_t>(got) - keep;
      } else if (errno != EAGAIN && errno != EINTR) {
        rd->eof = true;
      }
    }
    if (!status) reap(WNOHANG);
  }
  // Reached without a status if poll itself failed; the child must still be reaped before it is
  // unregistered.
  if (!status) reap(0);
  Unregister(pid);
  auto text_of = [](const Reader& rd) {
    // Converted after collection, so a character split between two reads is whole again.
    std::string text = ToValidUtf8(rd.out);
    if (rd.dropped > 0) {
      text += "\n[" + std::to_string(rd.dropped) + " more bytes of output dropped]";
    }
    return text;
  };
  std::string text = text_of(readers[0]);
  if (timed_out) {
    return base::MakeError(base::ErrorKind::kTimeout, executable, " did not end within ",
                           options.timeout.count() / 1000, " s and was killed; output: ", text);
  }
  return ProcessResult{.output = std::move(text),
                       .status = status.value_or(-1),
                       .error_output = options.separate_error ? text_of(readers[1]) : ""};
}

// Starts a program in its own session with its streams on /dev/null and returns once it is
// launched. The empty map leaves the inherited environment unchanged, and argv[0] may be a bare
// name found on PATH.
base::Status startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Error(base::ErrorKind::kInvalidArgument, "start: no program");
  base::UniqueFd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull.valid()) return base::Error::FromErrno(errno, "open /dev/null");
  const int null_fd = devnull.get();
  pid_t pid = 0;
  int rc = Spawn(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), {},
                 {.in = null_fd, .out = null_fd, .own_session = true, .search_path = true}, &pid);
  if (rc != 0) return base::Error::FromErrno(rc, "start " + argv[0]);
  // Somebody has to wait for the child, or it would remain a zombie and stay registered. The task
  // blocks until the child ends and retries when a signal interrupts the wait.
  base::Go("reap " + std::to_string(pid), "app/shell/process", [pid] {
    siginfo_t si{};
    while (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED) != 0 && errno == EINTR) {
    }
    Unregister(pid);
  });
  return base::Status();
}

// A program that ran and failed takes precedence over an error of the launch; with neither set the
// text is empty.
std::string ProcessFailure::text() const {
  if (process) return "exit status " + std::to_string(process->status) + ": " + process->output;
  return error ? error->message() : std::string();
}

// Like runProcess, but a non-zero status is a failure too. Both outcomes carry only output, so
// with separate_error the text of standard error is not passed on.
CheckedResult runProcessChecked(const std::string& executable,
                                const std::vector<std::string>& arguments,
                                const std::map<std::string, std::string>& env, RunOptions options) {
  base::Result<ProcessResult> r = runProcess(executable, arguments, env, options);
  if (!r) return std::unexpected(ProcessFailure{.error = r.error()});
  // Death by a signal lands here as well, since its status is the signal number.
  if (r->status != 0) {
    return std::unexpected(
        ProcessFailure{.process = ProcessError{r->status, std::move(r->output)}});
  }
  return std::move(r->output);
}

}  // namespace app::shell::process
