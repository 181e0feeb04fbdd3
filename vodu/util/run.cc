/*
 * Starts child processes and turns the way they end into a status or an error text. Every runner
 * goes through `Spawn`, which makes the child the leader of a new session, and then reaps it with
 * `WaitExit`; `Run` does so by way of `RunCollect`. Since the child's pid is also its process
 * group id, the two runners with a limit can kill the child together with descendants still in its
 * group. They do this before reaping, while the pid cannot yet belong to another process. Output
 * is read before the wait, so a child cannot block on a full pipe.
 */
#include "vodu/util/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/log.h"

extern char** environ;

namespace vodu::util {
namespace {

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  env.emplace_back("TERM=dumb");
  return env;
}

// Builds the null-terminated pointer array that posix_spawnp expects. The pointers lead into the
// strings of `v`, so `v` must stay alive and unchanged while the array is in use.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A name without a slash is searched for in PATH, so ENOENT then means that the search failed.
// With a slash, as in "/opt/x", the text names the path and the system's error instead.
std::string StartError(const std::string& program, int err) {
  if (err == ENOENT && program.find('/') == std::string::npos) {
    return "exec: \"" + program + "\": executable file not found in $PATH";
  }
  return "fork/exec " + program + ": " + base::Error::FromErrno(err, "").message();
}

// Decodes a waitpid status: a child that returned 1 gives "exit status 1", one ended by SIGKILL
// gives "signal: killed". The lower-casing is needed because strsignal capitalises its names.
std::string ExitCause(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    std::string s = name ? name : "unknown";
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + s;
  }
  return "exit status " + std::to_string(status);
}

struct Spawned {
  // Whoever receives this must pass the pid to `WaitExit` once, or the ended child stays a zombie.
  pid_t pid = -1;
  base::UniqueFd out;  // read end of the combined output, or empty
};

// Starts `args` in a new session. With `collect`, stdout and stderr go to one pipe; otherwise
// all three standard streams are /dev/null. `argv0` replaces argument zero when not empty.
base::Result<Spawned> Spawn(const std::vector<std::string>& args, bool collect,
                            const std::string& argv0) {
  // `args` must not be empty. The copy lets argument zero differ from args[0], which is still the
  // program that gets started.
  std::vector<std::string> argv = args;
  if (!argv0.empty()) argv[0] = argv0;
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> cargv = CStrings(argv);
  std::vector<char*> cenv = CStrings(env);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive an exec, so the child gets an empty mask and default
  // actions instead of this process's settings.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  base::UniqueFd out_read, out_write;
  if (collect) {
    int pipefd[2];
    // O_CLOEXEC keeps both pipe ends out of other programs started meanwhile. The dup2 copies on 1
    // and 2 do not carry the flag, so the child keeps those.
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
      int err = errno;
      posix_spawn_file_actions_destroy(&fa);
      posix_spawnattr_destroy(&attr);
      return base::Error::FromErrno(err, "pipe");
    }
    out_read.reset(pipefd[0]);
    out_write.reset(pipefd[1]);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, out_write.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so `rc` is used below rather than errno.
  int rc = posix_spawnp(&pid, args[0].c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  out_write.reset();  // the child has its own copy: the pipe ends when the child's output does
  if (rc != 0) return base::Error(base::ErrorKind::kNotFound, StartError(args[0], rc));
  return Spawned{pid, std::move(out_read)};
}

// Blocks until the child has ended; a signal handled in this process only restarts the wait.
int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

base::Error CommandError(const std::vector<std::string>& args, const std::string& cause,
                         base::ErrorKind kind = base::ErrorKind::kUnknown) {
  return base::Error(kind, "run command '" + FormatArgs(args) + "': " + cause);
}

}  // namespace

std::string FormatArgs(const std::vector<std::string>& args) {
  std::string s = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) s += ' ';
    s += args[i];
  }
  return s + "]";
}

// Keeps output and status apart, so a caller still gets what a failing command printed. There is
// no time limit: reading goes on until every holder of the pipe's write end has closed it.
ChildResult RunCollect(const std::vector<std::string>& args) {
  ChildResult r;
  if (args.empty()) {
    r.status = base::Error(base::ErrorKind::kInternal, "empty argument list");
    return r;
  }
  base::LogTrace("run: " + FormatArgs(args));
  auto child = Spawn(args, /*collect=*/true, "");
  if (!child) {
    r.status = child.error();
    return r;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(child->out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.output.append(buf, size_t(n));
  }
  // If reading stopped on an error, a child that is still writing now gets SIGPIPE instead of
  // blocking forever on a full pipe.
  child->out.reset();
  int status = WaitExit(child->pid);
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    r.status = base::Error(base::ErrorKind::kUnknown, ExitCause(status));
  }
  return r;
}

// Gives the output only on success. On failure the output moves into the message, as in "run
// command '[ls x]': exit status 2; output: ...", and the error kind is kept.
base::Result<std::string> Run(const std::vector<std::string>& args) {
  if (args.empty()) return base::Error(base::ErrorKind::kInternal, "run: empty argument list");
  ChildResult r = RunCollect(args);
  if (r.status) return std::move(r.output);
  return CommandError(args, r.status.error().message() + "; output: " + r.output,
                      r.status.error().kind());
}

base::Result<std::string> RunWithLimit(const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit) {
  if (args.empty()) return base::Error(base::ErrorKind::kInternal, "run: empty argument list");
  base::LogTrace("run: " + FormatArgs(args));
  auto child = Spawn(args, /*collect=*/true, "");
  if (!child) {
    return CommandError(args, child.error().message() + "; output: ", child.error().kind());
  }
  std::string output;
  bool killed = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    // Recomputed on each round, so output that trickles in cannot extend the limit. The cast drops
    // fractions, so less than one millisecond left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(-child->pid, SIGKILL);  // the child leads its own session and process group
      killed = true;
      break;
    }
    struct pollfd p = {child->out.get(), POLLIN, 0};
    // The cap of 1 << 30 ms keeps a very long limit within poll's int argument; an early wake-up
    // just goes round the loop again.
    int rc = poll(&p, 1, int(std::min<int64_t>(left.count(), 1 << 30)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    if (rc == 0) continue;
    ssize_t n = read(child->out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the write end is closed everywhere, the normal way out of the loop.
    if (n <= 0) break;
    output.append(buf, size_t(n));
  }
  // A descendant that left the process group may still hold the pipe: stop reading here.
  child->out.reset();
  int status = WaitExit(child->pid);
  if (killed) {
    return CommandError(args, "killed after " + base::FormatDuration(limit) + "; output: " + output,
                        base::ErrorKind::kTimeout);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  return CommandError(args, ExitCause(status) + "; output: " + output);
}

base::Status RunLoginShell(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  if (args.empty()) return base::Error(base::ErrorKind::kInternal, "run: empty argument list");
  base::LogTrace("run: " + FormatArgs(args));
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  std::string base_name = args[0].substr(args[0].rfind('/') + 1);
  // A leading '-' in argument zero is how a shell learns that it is a login shell: /usr/bin/zsh is
  // started as "-zsh".
  auto child = Spawn(args, /*collect=*/false, "-" + base_name);
  if (!child) return CommandError(args, child.error().message());

  // With no output pipe to watch, the limit needs another descriptor to poll: a pidfd becomes
  // readable when the process ends.
  base::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, child->pid, 0)));
  bool killed = false;
  if (pidfd.valid()) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(-child->pid, SIGKILL);  // the whole session's process group
        killed = true;
        break;
      }
      struct pollfd p = {pidfd.get(), POLLIN, 0};
      int rc = poll(&p, 1, int(std::min<int64_t>(left.count(), 1 << 30)));
      if (rc > 0) break;
      if (rc < 0 && errno != EINTR) break;
    }
    pidfd.reset();
  }
  int status = WaitExit(child->pid);
  // `killed` is tested as well, because a shell may exit with 0 just as the limit passes; that
  // still counts as a timeout.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !killed) return base::Ok();
  return CommandError(args, ExitCause(status),
                      killed ? base::ErrorKind::kTimeout : base::ErrorKind::kUnknown);
}

}  // namespace vodu::util
