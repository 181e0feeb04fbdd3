// The NFS mount routes: the guest's export on the caller's own <passwd home>/Tamsider.
#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/mutex.h"
#include "platform/mountmark/mountmark.h"
#include "privhelper/embedded.h"
#include "privhelper/routes.h"
#include "privhelper/tracker.h"

namespace privhelper {
namespace {

base::Error Refused(const std::string& why) {
  return base::Error(base::ErrorKind::kPermissionDenied, why);
}

// Paths from the request go into replies and log lines: printable ASCII, at most 200 bytes.
std::string Printable(const std::string& text) {
  std::string out = text.substr(0, 200);
  for (char& c : out) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return out;
}

base::Result<std::string> PasswdHome(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (found == nullptr) {
    return base::Error(base::ErrorKind::kNotFound,
                       "uid " + std::to_string(uid) + " has no password entry" +
                           (rc != 0 ? std::string(": ") + std::strerror(rc) : ""));
  }
  return std::string(pw.pw_dir != nullptr ? pw.pw_dir : "");
}

// The one mount point the caller is served: its password database home, which the helper
// trusts (the administrator's), followed by the folder's name. "" with the reason when none.
base::Result<std::string> ServedFolder(const Caller& caller, const MountPolicy& policy) {
  TAMS_ASSIGN_OR_RETURN(std::string home,
                        policy.home_of ? policy.home_of(caller.uid) : PasswdHome(caller.uid));
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.empty() || home[0] != '/' || home == "/") {
    return Refused("uid " + std::to_string(caller.uid) + " has no home folder to mount on");
  }
  return home + "/" + policy.folder_name;
}

// Unescapes a path field of /proc/self/mountinfo (\040 for a blank and the like).
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

enum class MountAt { kNothing, kShare, kOther };

// What the mount table says is mounted on `path` last (on top).
MountAt LookAtMounts(const std::string& mountinfo, const std::string& path) {
  base::Result<std::string> text = ReadFile(mountinfo, 64 << 20);
  if (!text) return MountAt::kOther;  // unknown: touch nothing
  MountAt at = MountAt::kNothing;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // "id parent major:minor root mountpoint options [optional...] - type source superoptions"
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    if (!(f >> id >> parent >> dev >> root >> point) || Unescape(point) != path) continue;
    std::string word, type, source;
    while (f >> word && word != "-") {
    }
    f >> type >> source;
    at = type == wire::kNfsMountType && Unescape(source) == wire::kNfsMountSource ? MountAt::kShare
                                                                                  : MountAt::kOther;
  }
  return at;
}

// Opens the served folder: the home as the password database names it, which must belong to
// the caller, and beneath it the folder itself, no link followed, a directory of the caller's.
base::Result<base::UniqueFd> OpenServedFolder(const Caller& caller, const std::string& folder,
                                              const MountPolicy& policy) {
  const std::string home = folder.substr(0, folder.rfind('/'));
  base::UniqueFd hfd(::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!hfd) return base::Error::FromErrno(errno, "open home folder " + Printable(home));
  struct stat hst {};
  if (::fstat(hfd.get(), &hst) != 0) return base::Error::FromErrno(errno, "look at " + home);
  if (hst.st_uid != caller.uid) {
    return Refused("home folder " + Printable(home) + " does not belong to uid " +
                   std::to_string(caller.uid));
  }
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, hfd.get(), policy.folder_name.c_str(), &how, sizeof how);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return Refused(Printable(folder) + " is a link or not a folder");
    }
    return base::Error::FromErrno(errno, "open " + Printable(folder));
  }
  base::UniqueFd dfd(static_cast<int>(fd));
  struct stat st {};
  if (::fstat(dfd.get(), &st) != 0) return base::Error::FromErrno(errno, "look at " + folder);
  if (st.st_uid != caller.uid) {
    return Refused(Printable(folder) + " does not belong to uid " + std::to_string(caller.uid));
  }
  if (st.st_dev != hst.st_dev) return Refused(Printable(folder) + " is already a mount point");
  return dfd;
}

base::Status CheckPath(const std::string& path, const std::string& folder) {
  if (path != folder) {
    return Refused("mount point " + Printable(path) + " is not this user's " + Printable(folder));
  }
  return base::Ok();
}

base::Status Unmount(const std::string& folder, const MountPolicy& policy) {
  const MountSyscalls& sys = policy.sys;
  if (sys.umount(folder, MNT_FORCE | UMOUNT_NOFOLLOW) == 0) return base::Ok();
  if (errno == EBUSY && sys.umount(folder, MNT_FORCE | MNT_DETACH | UMOUNT_NOFOLLOW) == 0) {
    return base::Ok();
  }
  return base::Error::FromErrno(errno, "umount2()").Wrap("unmount nfs");
}

base::Status Mount(const wire::NfsMountRequest& req, const Caller& caller,
                   const MountPolicy& policy) {
  TAMS_ASSIGN_OR_RETURN(const std::string folder, ServedFolder(caller, policy));
  TAMS_RETURN_IF_ERROR(CheckPath(req.path, folder));
  if (req.port == 0 || req.port > 65535) return Refused("no port to mount from");
  // The share left mounted from an earlier run goes first; nothing else is ever unmounted.
  if (LookAtMounts(policy.mountinfo, folder) == MountAt::kShare) {
    (void)policy.sys.umount(folder, UMOUNT_NOFOLLOW);
  }
  TAMS_ASSIGN_OR_RETURN(base::UniqueFd target, OpenServedFolder(caller, folder, policy));
  // The folder as opened, not whatever the path names by the time the kernel looks it up.
  const std::string at = "/proc/self/fd/" + std::to_string(target.get());
  const std::string options = wire::NfsMountOptions(static_cast<uint16_t>(req.port));
  if (policy.sys.mount(wire::kNfsMountSource, at, wire::kNfsMountType, MS_NOSUID | MS_NODEV,
                       options) != 0) {
    return base::Error::FromErrno(errno, "mount()").Wrap("mount nfs");
  }
  return base::Ok();
}

base::Status UnmountShare(const wire::NfsUnmountRequest& req, const Caller& caller,
                          const MountPolicy& policy) {
  TAMS_ASSIGN_OR_RETURN(const std::string folder, ServedFolder(caller, policy));
  TAMS_RETURN_IF_ERROR(CheckPath(req.path, folder));
  switch (LookAtMounts(policy.mountinfo, folder)) {
    case MountAt::kNothing:
      return base::Ok();
    case MountAt::kOther:
      return Refused("what is mounted on " + Printable(folder) + " is not the guest's share");
    case MountAt::kShare:
      break;
  }
  return Unmount(folder, policy);
}

// Runs `fn` in a child process that has entered the caller's mount namespace, so that the
// mount is made where the caller lives and not in this service's own namespace (a namespace
// may be entered only by a single-threaded process). The child's outcome comes back through a
// pipe as kind, then message.
base::Status InCallersMountNamespace(const Caller& caller,
                                     const std::function<base::Status()>& fn) {
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, caller.pid, 0)));
  if (!pidfd) return base::Error::FromErrno(errno, "peer " + std::to_string(caller.pid));
  struct stat pst {};
  const std::string proc = "/proc/" + std::to_string(caller.pid);
  if (::stat(proc.c_str(), &pst) != 0 || pst.st_uid != caller.uid) {
    return Refused("peer " + std::to_string(caller.pid) + " changed");
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
  base::UniqueFd rd(p[0]), wr(p[1]);
  const pid_t child = ::fork();
  if (child < 0) return base::Error::FromErrno(errno, "fork");
  if (child == 0) {
    rd.reset();
    base::Status st = ::setns(pidfd.get(), CLONE_NEWNS) == 0
                          ? fn()
                          : base::Error::FromErrno(errno, "enter the caller's mount namespace");
    std::string out;
    if (!st) out = std::to_string(static_cast<int>(st.error().kind())) + " " + st.error().message();
    ssize_t n = ::write(wr.get(), out.data(), out.size());
    (void)n;
    ::_exit(0);
  }
  wr.reset();
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || got.size() > 65536) break;
    got.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Error(base::ErrorKind::kInternal, "the mount's process failed");
  }
  if (got.empty()) return base::Ok();
  const size_t blank = got.find(' ');
  int kind = static_cast<int>(base::ErrorKind::kInternal);
  try {
    kind = std::stoi(got.substr(0, blank));
  } catch (...) {
  }
  return base::Error(static_cast<base::ErrorKind>(kind),
                     blank == std::string::npos ? std::string() : got.substr(blank + 1));
}

base::Mutex g_mount_mu;  // one mount or unmount at a time

base::Status InNamespace(const Caller& caller, const MountPolicy& policy,
                         const std::function<base::Status()>& fn) {
  base::MutexLock lock(&g_mount_mu);
  if (policy.in_callers_namespace) return policy.in_callers_namespace(caller, fn);
  return InCallersMountNamespace(caller, fn);
}

}  // namespace

MountSyscalls SystemMountSyscalls() {
  MountSyscalls s;
  s.mount = [](const std::string& source, const std::string& target, const std::string& type,
               unsigned long flags, const std::string& data) {
    return ::mount(source.c_str(), target.c_str(), type.c_str(), flags, data.c_str());
  };
  s.umount = [](const std::string& target, int flags) { return ::umount2(target.c_str(), flags); };
  return s;
}

MountPolicy::MountPolicy()
    : sys(SystemMountSyscalls()), mark_hidden([](const std::string& target, bool hide) {
        return platform::mountmark::MarkHidden(wire::kNfsMountSource, target, wire::kNfsMountType,
                                               hide);
      }) {}

base::Status HandleNfsMount(const wire::NfsMountRequest& req, const Caller& caller,
                            const MountPolicy& policy) {
  HelperLog("nfs mount: " + Printable(req.path) + " for uid " + std::to_string(caller.uid));
  TAMS_RETURN_IF_ERROR(InNamespace(caller, policy, [&] { return Mount(req, caller, policy); }));
  // Checked and mounted: req.path is the served folder. The mark for file managers is kept in
  // this process, not in the child (which should do no more than the system calls).
  if (policy.mark_hidden) {
    if (base::Status st = policy.mark_hidden(req.path, req.hide_shared); !st) {
      HelperLog("nfs mount: " + st.error().message());  // the mount stands
    }
  }
  return base::Ok();
}

base::Status HandleNfsUnmount(const wire::NfsUnmountRequest& req, const Caller& caller,
                              const MountPolicy& policy) {
  HelperLog("nfs unmount: " + Printable(req.path) + " for uid " + std::to_string(caller.uid));
  TAMS_RETURN_IF_ERROR(
      InNamespace(caller, policy, [&] { return UnmountShare(req, caller, policy); }));
  if (policy.mark_hidden) (void)policy.mark_hidden(req.path, false);
  return base::Ok();
}

}  // namespace privhelper
