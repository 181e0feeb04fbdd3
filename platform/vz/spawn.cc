#include "platform/vz/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace platform::vz {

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

  // The child reports an exec failure through this pipe (closed on a successful exec).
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
    int tmp[256];
    if (nfds > 256) _exit(127);
    for (int i = 0; i < nfds; ++i) {
      tmp[i] = -1;
      if (spec.fds[i] >= 0) {
        tmp[i] = fcntl(spec.fds[i], F_DUPFD, high);
        if (tmp[i] < 0) {
          int e = errno;
          (void)!write(report[1], &e, sizeof e);
          _exit(127);
        }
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
    int e = errno;
    (void)!write(report[1], &e, sizeof e);
    _exit(127);
  }
  report_write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  report_read.reset();
  if (n == sizeof child_errno) {
    int status;
    waitpid(pid, &status, 0);
    return base::Error::FromErrno(child_errno, "exec " + exe);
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
