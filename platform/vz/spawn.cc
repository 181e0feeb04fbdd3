#include "platform/vz/spawn.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace platform::vz {
namespace {

// The steps of a child before exec, as the child reports a failure of one to its parent.
enum Step : int {
  kStepExec,
  kStepDescriptors,
  kStepLimit,
  kStepUnshare,
  kStepSetgroups,
  kStepUidMap,
  kStepGidMap,
  kStepCaps,
  kStepAmbient,
  kStepNoNewPrivs,
  kStepFilter,
  kStepChroot,
  kStepCount,
};

const char* StepName(int step) {
  static const char* const kNames[kStepCount] = {
      "exec",
      "descriptors",
      "setrlimit(RLIMIT_NOFILE)",
      "unshare(CLONE_NEWUSER)",
      "write /proc/self/setgroups",
      "write /proc/self/uid_map",
      "write /proc/self/gid_map",
      "capset",
      "raise ambient capabilities",
      "prctl(PR_SET_NO_NEW_PRIVS)",
      "install seccomp filter",
      "chroot in the namespace",
  };
  return step >= 0 && step < kStepCount ? kNames[step] : "child";
}

// What the child reports through its pipe when a step fails.
struct Failure {
  int step;
  int err;
};

// Everything the child needs to enter its user namespace, made before fork: between fork and
// exec a child of a threaded process may only make system calls (no allocation, no locks).
struct PreparedNamespace {
  std::string uid_map;  // "U U 1"
  std::string gid_map;
  uint64_t caps = 0;  // bit per capability
  sock_fprog prog{};
};

PreparedNamespace Prepare(const UserNamespace& ns) {
  PreparedNamespace p;
  p.uid_map = std::to_string(ns.uid) + " " + std::to_string(ns.uid) + " 1";
  p.gid_map = std::to_string(ns.gid) + " " + std::to_string(ns.gid) + " 1";
  for (int c : ns.caps) {
    if (c >= 0 && c < 64) p.caps |= 1ull << c;
  }
  p.prog.len = static_cast<unsigned short>(ns.filter.size());
  p.prog.filter = const_cast<sock_filter*>(ns.filter.data());
  return p;
}

// Only system calls: run between fork and exec.
bool WriteProcFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t w = write(fd, text.data(), text.size());
  int err = errno;
  ::close(fd);
  errno = err;
  return w == static_cast<ssize_t>(text.size());
}

// Enters the prepared user namespace (in the child, between fork and exec). Returns the failing
// step with errno set, or -1.
int EnterNamespace(const PreparedNamespace& p) {
  if (unshare(CLONE_NEWUSER) != 0) return kStepUnshare;
  // Without privilege the group list cannot be mapped: it stays as it is and setgroups(2) is
  // refused inside.
  if (!WriteProcFile("/proc/self/setgroups", "deny")) return kStepSetgroups;
  if (!WriteProcFile("/proc/self/uid_map", p.uid_map)) return kStepUidMap;
  if (!WriteProcFile("/proc/self/gid_map", p.gid_map)) return kStepGidMap;
  // The creator of a user namespace holds every capability in it until exec, which keeps those
  // that are inheritable and ambient (and all of them for a uid 0, whose namespace it is).
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &hdr, data) != 0) return kStepCaps;
  data[0].inheritable = static_cast<uint32_t>(p.caps);
  data[1].inheritable = static_cast<uint32_t>(p.caps >> 32);
  if (syscall(SYS_capset, &hdr, data) != 0) return kStepCaps;
  for (int c = 0; c < 64; ++c) {
    if ((p.caps >> c) & 1) {
      if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, c, 0, 0) != 0) return kStepAmbient;
    }
  }
  if (p.prog.len > 0) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return kStepNoNewPrivs;
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &p.prog) != 0) return kStepFilter;
  }
  return -1;
}

[[noreturn]] void ReportAndExit(int fd, int step) {
  Failure f{step, errno};
  (void)!write(fd, &f, sizeof f);
  _exit(127);
}

// Reads the child's report: true and `f` filled when a step failed, false when the pipe closed
// without one (exec succeeded, or the child ended without a word).
bool ReadFailure(int fd, Failure& f) {
  ssize_t n;
  do {
    n = read(fd, &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  return n == sizeof f;
}

base::Error FailureError(const Failure& f, const std::string& exe) {
  if (f.step == kStepExec) return base::Error::FromErrno(f.err, "exec " + exe);
  if (f.step == kStepDescriptors || f.step == kStepLimit) {
    return base::Error::FromErrno(f.err, std::string(StepName(f.step)));
  }
  return base::Error::FromErrno(f.err, std::string("user namespace: ") + StepName(f.step));
}

}  // namespace

base::Result<std::string> FindExecutable(const std::string& name) {
  if (name.empty()) return base::Error(base::ErrorKind::kInvalidArgument, "exec: empty name");
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string_view dir(dirs.data() + start, end - start);
    std::string full;
    full.reserve(dir.size() + name.size() + 2);
    if (dir.empty()) {
      full.push_back('.');
    } else {
      full.append(dir);
    }
    full.push_back('/');
    full.append(name);
    if (access(full.c_str(), X_OK) == 0) return full;
    start = end + 1;
  }
  return base::Error(base::ErrorKind::kNotFound, "exec " + name + ": not found");
}

base::Result<Child> Spawn(const SpawnSpec& spec) {
  TAMS_ASSIGN_OR_RETURN(std::string exe, FindExecutable(spec.path));
  std::vector<char*> argv;
  for (const std::string& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int nfds = static_cast<int>(spec.fds.size());
  if (nfds > 256) return base::Error(base::ErrorKind::kInvalidArgument, "spawn: too many fds");
  std::optional<PreparedNamespace> ns;
  if (spec.userns) ns = Prepare(*spec.userns);
  const rlimit nofile{spec.nofile, spec.nofile};

  // The child reports a failed step through this pipe (closed on a successful exec).
  int report_fds[2];
  if (pipe2(report_fds, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
  base::UniqueFd report_read(report_fds[0]);
  base::UniqueFd report_write(report_fds[1]);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return base::Error::FromErrno(errno, "fork");
  if (pid == 0) {
    // The child's copies of the descriptors are laid out by hand below (dup2, close_range):
    // ::close and the raw numbers are used there, and the owners' destructors never run, since
    // the child leaves only through exec or _exit.
    int report[2] = {report_read.get(), report_write.get()};
    // Only async-signal-safe calls from here on.
    setpgid(0, 0);
    if (spec.kill_with_parent) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
    }
    // Move every source above the target range first, so that a source equal to some target
    // number is not overwritten before it was copied.
    int high = nfds + 3;
    if (report[1] < high) {
      int moved = fcntl(report[1], F_DUPFD_CLOEXEC, high);
      if (moved < 0) _exit(127);
      report[1] = moved;
    }
    if (spec.nofile > 0 && setrlimit(RLIMIT_NOFILE, &nofile) != 0) {
      ReportAndExit(report[1], kStepLimit);
    }
    // The namespace first: the parent-death signal set above survives it (its creator keeps
    // its credentials' lineage), and the descriptors below are laid out as exec will see them.
    if (ns) {
      int step = EnterNamespace(*ns);
      if (step >= 0) ReportAndExit(report[1], step);
    }
    int tmp[256];
    for (int i = 0; i < nfds; ++i) {
      tmp[i] = -1;
      if (spec.fds[i] >= 0) {
        tmp[i] = fcntl(spec.fds[i], F_DUPFD, high);
        if (tmp[i] < 0) ReportAndExit(report[1], kStepDescriptors);
      }
    }
    for (int i = 0; i < nfds; ++i) {
      if (tmp[i] >= 0) {
        if (dup2(tmp[i], i) < 0) _exit(127);
      } else {
        ::close(i);
      }
    }
    // Close everything else except the report pipe (close-on-exec closes it at exec).
    for (int i = 0; i < nfds; ++i) {
      if (tmp[i] >= 0) ::close(tmp[i]);
    }
    if (report[1] > nfds) syscall(SYS_close_range, nfds, report[1] - 1, 0);
    syscall(SYS_close_range, report[1] + 1, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(exe.c_str(), argv.data());
    ReportAndExit(report[1], kStepExec);
  }
  report_write.reset();
  Failure failure{};
  const bool failed = ReadFailure(report_read.get(), failure);
  report_read.reset();
  if (failed) {
    int status;
    waitpid(pid, &status, 0);
    return FailureError(failure, exe);
  }
  base::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) {
    int e = errno;
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    return base::Error::FromErrno(e, "pidfd_open");
  }
  fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
  return Child{pid, std::move(pidfd)};
}

base::Status ProbeUserNamespace(const UserNamespace& userns) {
  const PreparedNamespace ns = Prepare(userns);
  int report_fds[2];
  if (pipe2(report_fds, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
  base::UniqueFd report_read(report_fds[0]);
  base::UniqueFd report_write(report_fds[1]);
  pid_t pid = fork();
  if (pid < 0) return base::Error::FromErrno(errno, "fork");
  if (pid == 0) {
    // Only system calls from here on, as in Spawn.
    const int report = report_write.get();
    int step = EnterNamespace(ns);
    if (step >= 0) ReportAndExit(report, step);
    if (chroot("/") != 0) ReportAndExit(report, kStepChroot);
    _exit(0);
  }
  report_write.reset();
  Failure failure{};
  const bool failed = ReadFailure(report_read.get(), failure);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (failed) return FailureError(failure, "");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::MakeError(base::ErrorKind::kUnavailable,
                           "user namespace: probe ended with status ", status);
  }
  return base::Ok();
}

int Reap(Child& child) {
  int status = 0;
  if (child.pid > 0) {
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.pid = -1;
  }
  child.pidfd.reset();
  return status;
}

}  // namespace platform::vz
