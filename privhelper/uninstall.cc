// The uninstall route and command.
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/fd.h"
#include "privhelper/routes.h"
#include "privhelper/tracker.h"

extern char** environ;

namespace privhelper {
namespace {

base::Error NotProcessId(const std::string& arg) {
  return base::Error(base::ErrorKind::kInvalidArgument,
                     "notProcessId(invalidArgument: \"" + arg + "\")");
}

// An injected exit function may return, so callers must still return a result of their own after
// this call.
void Exit(const UninstallOptions& o, int code) {
  if (o.exit) {
    o.exit(code);
  } else {
    ::_exit(code);
  }
}

// Waits until the process has ended. A pidfd names the process itself, so a reused pid can
// not keep the wait going.
base::Status WaitForExit(int32_t pid, std::chrono::milliseconds max_wait) {
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    // No such process means it has already ended, which is the outcome being waited for.
    if (errno == ESRCH) return base::Ok();
    return base::Error::FromErrno(errno, "watch process " + std::to_string(pid));
  }
  auto deadline = std::chrono::steady_clock::now() + max_wait;
  for (;;) {
    pollfd p{pidfd.get(), POLLIN, 0};
    // A pidfd becomes readable when its process ends. The 50 ms slices let the loop log and check
    // the deadline in between: with a limit of 120 ms it gives up after the third slice, at about
    // 150 ms.
    int r = ::poll(&p, 1, 50);
    if (r > 0) return base::Ok();
    if (r < 0 && errno != EINTR) return base::Error::FromErrno(errno, "wait for process");
    HelperLog("waiting for parent " + std::to_string(pid) + " to exit");
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Error(base::ErrorKind::kTimeout,
                         "parent " + std::to_string(pid) + " did not exit");
    }
  }
}

// Stops the units before deleting anything, so a failure there leaves the files in place. Errors
// up to the last unlink are returned; what follows is tidying and cannot fail the uninstall.
base::Status PerformUninstall(const InstallPaths& paths) {
  HelperLog("stop and disable the systemd unit");
  std::vector<std::string> argv = {paths.systemctl, "disable", "--now"};
  // Keeps the part after the last slash, as systemctl is given unit names. Without a slash, npos +
  // 1 wraps to 0 and the whole string is kept.
  for (const std::string& u : paths.units) argv.push_back(u.substr(u.rfind('/') + 1));
  TAMS_ASSIGN_OR_RETURN(int status, RunAndWait(argv));
  if (status != 0) {
    return base::Error(base::ErrorKind::kFailedPrecondition,
                       "launchctlFailure(statusCode: " + std::to_string(status) + ")");
  }
  HelperLog("delete files");
  std::vector<std::string> files = paths.units;
  files.push_back(paths.executable);
  for (const std::string& f : files) {
    if (::unlink(f.c_str()) != 0) return base::Error::FromErrno(errno, "remove " + f);
  }
  // The install made the executable's folder; it goes too once nothing else is in it.
  const std::string dir = paths.executable.substr(0, paths.executable.rfind('/'));
  // rmdir removes only an empty directory; ENOTEMPTY and EEXIST both mean that something else is
  // still in it, which is no error here.
  if (!dir.empty() && ::rmdir(dir.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST) {
    HelperLog("remove " + dir + ": " + std::strerror(errno));
  }
  // The units are gone; let the manager forget them (failure changes nothing removed).
  (void)RunAndWait({paths.systemctl, "daemon-reload"});
  HelperLog("uninstalled, exiting");
  return base::Ok();
}

}  // namespace

// Needs a non-empty argv whose first element is a path, since posix_spawn does not search PATH.
// The pointers in args refer to argv's own strings.
base::Result<int> RunAndWait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawn returns the error number instead of setting errno.
  int err = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (err != 0) return base::Error::FromErrno(err, "run " + argv[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Error::FromErrno(errno, "wait for " + argv[0]);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention for a death by signal: SIGKILL, number 9, gives 137.
  return 128 + WTERMSIG(status);
}

// Accepts an optional sign followed by decimal digits only: "+42" gives 42, while "", "-" and "4x"
// give nothing.
std::optional<int32_t> ParseProcessId(const std::string& text) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
    // Checked per digit, so v cannot overflow however long the text is. The extra 1 lets
    // "-2147483648" through; without the minus sign that value fails the range check below.
    if (v > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(v);
}

// Starts a second instance of this executable through systemd-run and hands it this process's pid,
// for which UninstallFromCommandLine waits before removing anything. Because of --no-block, a
// status of 0 says only that the start was accepted, not that the uninstall worked.
base::Status HandleUninstall(const UninstallOptions& options) {
  HelperLog("starting uninstaller");
  base::Result<std::string> self = options.self_path ? options.self_path() : GetSelfPath();
  if (!self) return std::move(self).error();
  // The copy runs as a unit of its own: a child of this service would be stopped together
  // with it.
  base::Result<int> st = RunAndWait({options.paths.systemd_run, "--no-block", "--quiet",
                                     "--collect", "--unit=tamsider-privhelper-uninstall", "--",
                                     *self, "uninstall", std::to_string(::getpid())});
  if (!st) return std::move(st).error().Wrap("start uninstaller");
  if (*st != 0) {
    return base::Error(base::ErrorKind::kFailedPrecondition,
                       "start uninstaller: systemd-run exited with status " + std::to_string(*st));
  }
  // The other instance is waiting for this process to end and gives up after its maximum wait.
  Exit(options, 0);
  return base::Ok();
}

int UninstallFromCommandLine(const std::vector<std::string>& args,
                             const UninstallOptions& options) {
  base::Status st = base::Ok();
  if (args.size() >= 2) {
    std::optional<int32_t> pid = ParseProcessId(args[1]);
    // 0 and negative ids name process groups, 1 is init: none is a helper to wait for.
    if (!pid || *pid <= 1) {
      st = NotProcessId(args[1]);
    } else {
      // If the wait fails or times out, nothing is removed.
      st = WaitForExit(*pid, options.max_wait);
      if (st) {
        HelperLog("parent exited, uninstalling");
        st = PerformUninstall(options.paths);
      }
    }
  } else {
    // Without a pid there is no helper to wait for, so removal starts at once.
    st = PerformUninstall(options.paths);
  }
  if (!st) {
    HelperLog("uninstall failed: " + st.error().message());
    Exit(options, 1);
    return 1;
  }
  Exit(options, 0);
  return 0;
}

}  // namespace privhelper
