/*
 * Mounts the guest's NFS export on a host folder and takes it down again. OnNfsReady prepares the
 * bare folder, chooses between an own mount and the privileged helper, and records in State who
 * mounted and whether the mount was marked; UnmountLocked reads those records to undo the same
 * steps. A port must be set before OnNfsReady can mount. One mutex covers both directions, and
 * State is shared so that an unmount past its time limit can finish without the NfsMount object.
 */
#include "vodu/conf/nfsmnt/nfsmnt.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>

#include "base/fd.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "platform/mountmark/mountmark.h"
#include "privhelper/wire/wire.h"
#include "vodu/coredir/coredir.h"
#include "vodu/util/timeout.h"

namespace vodu::conf::nfsmnt {
namespace {

constexpr std::string_view kReadme =
    "# Tamsider file sharing\n"
    "\n"
    "While Tamsider is running, this folder holds the files of its Docker volumes and Linux\n"
    "machines. When Tamsider is not running, the folder is empty. Please do not put your own\n"
    "files here: they are not kept.\n"
    "\n"
    "- File sharing: https://docs.tamsider.dev/settings/file-sharing\n"
    "- Linux machines: https://docs.tamsider.dev/machines/files\n"
    "\n"
    "## Docker named volumes\n"
    "\n"
    "Create a named volume with `docker volume create NAME`. A container mounts a volume by its\n"
    "name (`docker run -v NAME:/data ...`), never through this folder. From the host, the\n"
    "volume's files appear here at docker/volumes/NAME.\n"
    "More: https://docs.tamsider.dev/docker/volumes\n"
    "\n"
    "---\n"
    "\n"
    "[Tamsider is not running. The files are not available.]\n";

// Writes the notice into the bare folder and makes the folder read-only. Neither step is
// fatal: the folder is read-only after the first run, so "permission denied" is expected.
// Links are not followed: the folder is the user's, the notice and the mode are ours.
void PrepareFolder(const std::string& dir) {
  // The notice and the mode change both go through this one descriptor, so they reach the same
  // folder even if the path is renamed or replaced in between.
  base::UniqueFd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dfd.valid()) {
    base::LogError("failed to write NFS readme",
                   {{"error", base::Error::FromErrno(errno, "open " + dir)}});
    return;
  }
  base::UniqueFd f(
      openat(dfd.get(), kReadmeName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!f.valid()) {
    // Creating the notice in a folder that is already 0555 gives EACCES to an ordinary user. That
    // is the normal state of later runs, so it is not logged.
    if (errno != EACCES && errno != EPERM) {
      base::LogError("failed to write NFS readme",
                     {{"error", base::Error::FromErrno(errno, "open " + dir + "/" + kReadmeName)}});
    }
  } else {
    std::string_view rest = kReadme;
    // write may take only part of the text, so the loop drops what was written and goes on. A
    // signal means another try; a result of zero ends the loop like an error, since it would
    // otherwise repeat without progress.
    while (!rest.empty()) {
      ssize_t n = write(f.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        base::LogError(
            "failed to write NFS readme",
            {{"error", base::Error::FromErrno(errno, "write " + dir + "/" + kReadmeName)}});
        break;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reached also when the notice could not be written: the folder is to be read-only either way.
  if (fchmod(dfd.get(), 0555) != 0) {
    base::LogError("failed to chmod NFS dir",
                   {{"error", base::Error::FromErrno(errno, "chmod " + dir)}});
  }
}

}  // namespace

std::string_view ReadmeText() { return kReadme; }

std::string UnprivilegedText(const std::string& dir) {
  return "The Docker volumes and Linux machines are not mounted on " + dir +
         ": mounting needs privileges (CAP_SYS_ADMIN) that the service does not have.";
}

std::string NoNfsClientText(const std::string& dir) {
  return "The Docker volumes and Linux machines are not mounted on " + dir +
         ": this computer's kernel has no NFS client (nfs4).";
}

bool KernelHasNfsClient() {
  base::UniqueFd fd(open("/proc/filesystems", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return true;  // unknown: the mount's own error says what went wrong
  std::string text;
  char buf[4096];
  // The file may arrive in several pieces, so they are joined before the search; a name cut by a
  // buffer edge would be missed otherwise. The text stops growing once it holds 1 MiB. A read
  // error ends the loop like the end of the file.
  for (ssize_t n; (n = read(fd.get(), buf, sizeof buf)) > 0 && text.size() < (1 << 20);) {
    text.append(buf, static_cast<size_t>(n));
  }
  // Lines "nodev\tnfs4" or "\tnfs4".
  return text.find("\tnfs4\n") != std::string::npos;
}

std::string MountOptionsText(uint16_t port) { return privhelper::wire::NfsMountOptions(port); }

base::Status MountNfs(uint16_t port, const std::string& dir) {
  // Whatever is left mounted on the folder from an earlier run goes first.
  (void)umount2(dir.c_str(), UMOUNT_NOFOLLOW);
  // Opened after the unmount above: a descriptor taken earlier would refer to the root of the old
  // mount instead of the bare folder. It must stay open until mount() returns, because the
  // /proc/self/fd path exists only as long as the descriptor does.
  base::UniqueFd target(open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!target.valid()) return base::Error::FromErrno(errno, "open " + dir).Wrap("mount nfs");
  // The folder as opened, not whatever the path names by the time the kernel looks it up.
  const std::string at = "/proc/self/fd/" + std::to_string(target.get());
  const std::string options = MountOptionsText(port);
  if (mount(kMountSource, at.c_str(), privhelper::wire::kNfsMountType, MS_NOSUID | MS_NODEV,
            options.c_str()) != 0) {
    return base::Error::FromErrno(errno, "mount()").Wrap("mount nfs");
  }
  return base::Ok();
}

base::Status UnmountNfs(const std::string& dir) {
  if (umount2(dir.c_str(), MNT_FORCE | UMOUNT_NOFOLLOW) == 0) return base::Ok();
  // Only a busy share is detached: it leaves the folder at once, while files still open on it keep
  // working until closed. Other errors, such as EINVAL for a folder with nothing mounted, are
  // returned as they are. If the second call fails too, its errno is the one reported.
  if (errno == EBUSY && umount2(dir.c_str(), MNT_FORCE | MNT_DETACH | UMOUNT_NOFOLLOW) == 0) {
    return base::Ok();
  }
  return base::Error::FromErrno(errno, "umount2()").Wrap("unmount nfs");
}

// Compares the device of the folder with that of its parent. A failed stat counts as "not
// mounted", and so does a bind mount from the same file system, whose device is equal. Links at
// the path are followed, unlike in MountNfs and UnmountNfs.
bool IsMountpoint(const std::string& path) {
  struct stat self {
  }, parent{};
  if (stat(path.c_str(), &self) != 0) return false;
  if (stat((path + "/..").c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev;
}

bool HasMountPrivilege() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  // Version 3 of the call spreads the capabilities over two 32-bit words, hence the array.
  // CAP_SYS_ADMIN is number 21: word 21 / 32 = 0, bit 21.
  return (data[CAP_SYS_ADMIN / 32].effective & (1u << (CAP_SYS_ADMIN % 32))) != 0;
}

// Everything an unmount that outlives its limit still needs lives here, shared with that work.
struct NfsMount::State {
  std::string mountpoint_option;
  // The constructor fills mount, unmount, may_mount and mark_hidden with defaults. The helper
  // functions, has_nfs_client, hide_shared and tell_user may stay empty.
  std::function<base::Status(uint16_t, const std::string&)> mount;
  std::function<base::Status(const std::string&)> unmount;
  std::function<bool()> may_mount;
  std::function<base::Status(uint16_t, const std::string&, bool)> helper_mount;
  // To be given together with helper_mount: UnmountLocked calls it for each mount that has
  // by_helper set.
  std::function<base::Status(const std::string&)> helper_unmount;
  std::function<base::Result<std::string>()> helper_folder;
  std::function<bool()> has_nfs_client;
  std::function<bool()> hide_shared;
  std::function<base::Status(const std::string&, bool)> mark_hidden;
  std::function<void(const std::string&, const std::string&)> tell_user;
  base::Duration unmount_limit{};
  base::Clock* clock = nullptr;

  // Atomic, so that SetNfsPort need not wait for `mu` while a mount hangs. OnNfsReady reads it
  // once; a later change does not touch a share already mounted.
  std::atomic<uint16_t> port{0};
  // Set by the first InternalUnmountNfs, before it waits for `mu`: no mount starts afterwards.
  std::atomic<bool> stopping{false};

  // Serialises mounting and unmounting; held while the system calls run.
  mutable base::Mutex mu;
  // Cleared only after a successful unmount, which is what lets a later call try again.
  bool mounted TAMS_GUARDED_BY(mu) = false;
  base::UniqueFd holder_fd TAMS_GUARDED_BY(mu);
  void* holder_map TAMS_GUARDED_BY(mu) = nullptr;
  bool by_helper TAMS_GUARDED_BY(mu) = false;  // the mount is the helper's
  bool marked TAMS_GUARDED_BY(mu) = false;     // an own mount marked hidden
  // Set once and not reset, whatever the reason: after the first notice a different reason is no
  // longer told either.
  bool told_off TAMS_GUARDED_BY(mu) = false;
  // Set after a failed mount on a kernel without the client and kept for the object's life, so
  // later calls return before trying.
  bool no_nfs_client TAMS_GUARDED_BY(mu) = false;

  // Says once, in the log and to the user, why the folder stays unmounted.
  void TellOffLocked(const std::string& why, const std::string& dir, const std::string& title,
                     const std::string& text) TAMS_REQUIRES(mu) {
    if (told_off) return;
    told_off = true;
    base::LogWarn(why, {{"path", dir}});
    if (tell_user) tell_user(title, text);
  }

  base::Result<std::string> Mountpoint() const {
    if (mountpoint_option.empty()) return coredir::NfsMountpoint();
    return mountpoint_option;
  }

  // Keeps the share's notice file open and its first byte mapped while mounted.
  base::Status OpenHolderLocked(const std::string& dir) TAMS_REQUIRES(mu) {
    base::UniqueFd fd(open((dir + "/" + kReadmeName).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return base::Error::FromErrno(errno, "open holder");
    void* m = mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (m == MAP_FAILED) return base::Error::FromErrno(errno, "map holder");
    // The members are set only when both steps succeeded. If the mapping fails, the local
    // descriptor closes itself and the state still shows no holder.
    holder_fd = std::move(fd);
    holder_map = m;
    return base::Ok();
  }

  // May be called with nothing held. If munmap fails, the descriptor stays open as well, and the
  // next call starts again from the mapping.
  base::Status ReleaseHolderLocked() TAMS_REQUIRES(mu) {
    if (holder_map != nullptr) {
      if (munmap(holder_map, 1) != 0) return base::Error::FromErrno(errno, "unmap holder");
      holder_map = nullptr;
    }
    holder_fd.reset();
    return base::Ok();
  }

  base::Status UnmountLocked() TAMS_REQUIRES(mu) {
    if (!mounted) return base::Ok();
    // The holder goes first, because our own open file and mapping would keep the share busy. A
    // failure here is only logged and the unmount is still tried.
    if (base::Status st = ReleaseHolderLocked(); !st) {
      base::LogError("failed to close NFS holder", {{"error", st.error()}});
    }
    base::LogInfo("Unmounting NFS...");
    TAMS_ASSIGN_OR_RETURN(const std::string dir, Mountpoint());
    // Whoever mounted must unmount. On failure `mounted` stays true though the holder is already
    // released, so mounted() and holds_share() can differ until a retry succeeds.
    if (base::Status st = by_helper ? helper_unmount(dir) : unmount(dir); !st) {
      base::LogError("NFS unmount failed", {{"error", st.error()}});
      return st;
    }
    base::LogInfo("NFS unmounted");
    mounted = false;
    if (marked && mark_hidden) {
      if (base::Status st = mark_hidden(dir, false); !st) {
        base::LogWarn("failed to unmark the NFS mount", {{"error", st.error()}});
      }
    }
    // Cleared even if unmarking failed, so the unmarking is not repeated.
    marked = false;
    return base::Ok();
  }
};

NfsMount::NfsMount(Options o) : s_(std::make_shared<State>()) {
  s_->mountpoint_option = std::move(o.mountpoint);
  s_->mount = o.mount ? std::move(o.mount) : MountNfs;
  s_->unmount = o.unmount ? std::move(o.unmount) : UnmountNfs;
  s_->may_mount = o.may_mount ? std::move(o.may_mount) : HasMountPrivilege;
  s_->helper_mount = std::move(o.helper_mount);
  s_->helper_unmount = std::move(o.helper_unmount);
  s_->helper_folder = std::move(o.helper_folder);
  s_->has_nfs_client = std::move(o.has_nfs_client);
  s_->hide_shared = std::move(o.hide_shared);
  s_->mark_hidden =
      o.mark_hidden ? std::move(o.mark_hidden) : [](const std::string& dir, bool hide) {
        return platform::mountmark::MarkHidden(kMountSource, dir, privhelper::wire::kNfsMountType,
                                               hide);
      };
  s_->tell_user = std::move(o.tell_user);
  s_->unmount_limit = o.unmount_limit;
  s_->clock = o.clock != nullptr ? o.clock : base::Clock::Real();
}

// Destruction does not unmount: the share stays until InternalUnmountNfs has taken it down.
NfsMount::~NfsMount() = default;

void NfsMount::SetNfsPort(uint16_t port) { s_->port.store(port); }

base::Status NfsMount::OnNfsReady() {
  State& s = *s_;
  base::MutexLock lock(&s.mu);
  if (s.mounted) return base::Ok();
  // Read while holding `mu`, after InternalUnmountNfs sets it without `mu`. Either the stop is
  // seen here, or the unmount waits for this call to release `mu` and then removes the share.
  if (s.stopping.load()) {
    return base::Error(base::ErrorKind::kFailedPrecondition,
                       "nfs mount refused: the service is stopping");
  }
  TAMS_ASSIGN_OR_RETURN(const std::string dir, s.Mountpoint());
  // Comes before the port and privilege checks, so the folder carries its notice even when the
  // mount is refused. The mountpoint test keeps the notice and the mode change out of a share that
  // is already there.
  if (!IsMountpoint(dir)) PrepareFolder(dir);
  const uint16_t port = s.port.load();
  if (port == 0) {
    return base::Error(base::ErrorKind::kUnavailable, "nfs port forward not available");
  }
  if (s.no_nfs_client) return base::Error(kErrNoNfsClient);
  const bool own = s.may_mount();
  if (!own) {
    if (!s.helper_mount) {
      s.TellOffLocked("NFS mount is off: mounting needs privileges this service does not have", dir,
                      kUnprivilegedTitle, UnprivilegedText(dir));
      return base::Error(kErrMountUnprivileged);
    }
    // The helper trusts the password database's home, not this process's HOME.
    base::Result<std::string> served =
        s.helper_folder ? s.helper_folder()
                        : base::Result<std::string>(base::Error(base::ErrorKind::kNotFound,
                                                                "no folder the helper serves"));
    // An exact text comparison: "/home/a/Tamsider" and "/home/a/Tamsider/" count as different
    // folders. A failed lookup is handled like a mismatch.
    if (!served || *served != dir) {
      const std::string why = "the privileged helper mounts only on the account's own " +
                              (served ? *served : std::string("home folder")) +
                              ", and this service's is " + dir;
      s.TellOffLocked("NFS mount is off: " + why, dir, kUnprivilegedTitle,
                      "The Docker volumes and Linux machines are not mounted on " + dir + ": " +
                          why + " (HOME is not the account's home).");
      return base::Error(kErrMountUnprivileged, "nfs mount is off: " + why);
    }
  }
  const bool hide = s.hide_shared && s.hide_shared();

  base::LogInfo("Mounting NFS...", {{"by", own ? "service" : "privileged helper"}});
  if (base::Status st = own ? s.mount(port, dir) : s.helper_mount(port, dir, hide); !st) {
    // A mount call may fail because the folder already has something mounted. That counts as
    // success and will be unmounted later, but no holder is opened and nothing is marked.
    if (IsMountpoint(dir)) {
      base::LogInfo("NFS already mounted");
      s.mounted = true;
      s.by_helper = !own;
      return base::Ok();
    }
    // Asked only after a failed mount: a client built as a module is listed only once loaded, and
    // the mount attempt itself can load it.
    if (!(s.has_nfs_client ? s.has_nfs_client() : KernelHasNfsClient())) {
      s.no_nfs_client = true;
      s.TellOffLocked("NFS mount is off: the kernel has no NFS client", dir, kUnprivilegedTitle,
                      NoNfsClientText(dir));
      base::LogError("NFS mount failed", {{"error", st.error()}});
      return base::Error(kErrNoNfsClient);
    }
    // Nothing is latched here but the notice, so the next call asks the helper again, for instance
    // after it was installed.
    if (!own && st.error().Is(kErrMountUnprivileged)) {
      s.TellOffLocked("NFS mount is off: no privileged helper mounts it", dir, kUnprivilegedTitle,
                      st.error().message());
      return st;
    }
    base::LogError("NFS mount failed", {{"error", st.error()}});
    return st;
  }
  s.by_helper = !own;
  // The helper was already given `hide` with its mount call, so only an own mount is marked here.
  // A failed mark leaves the share mounted and visible.
  if (own && hide && s.mark_hidden) {
    if (base::Status st = s.mark_hidden(dir, true); !st) {
      base::LogWarn("failed to mark the NFS mount hidden", {{"error", st.error()}});
    } else {
      s.marked = true;
    }
  }
  base::LogInfo("NFS mounted");
  s.mounted = true;
  // Opened after the mount, so the path leads to the share's notice and not to the one in the bare
  // folder. Without a holder the share is still usable, so the call succeeds.
  if (base::Status st = s.OpenHolderLocked(dir); !st) {
    base::LogError("failed to open NFS holder", {{"error", st.error()}});
  }
  return base::Ok();
}

base::Status NfsMount::InternalUnmountNfs() {
  s_->stopping.store(true);
  // The wait for a mount under way counts against the limit too: a mount hanging on a dead
  // server must not hold up the stop. The work keeps the state alive after a time-out.
  base::Status st = util::WithTimeout(
      s_->unmount_limit,
      [s = s_]() -> base::Status {
        base::MutexLock lock(&s->mu);
        return s->UnmountLocked();
      },
      s_->clock, "nfs unmount");
  // UnmountLocked logs its own unmount failures; only the time-out, which it cannot see, is logged
  // here.
  if (!st && st.error().Is(util::kErrDeadlineExceeded)) {
    base::LogError("NFS unmount failed", {{"error", st.error()}});
  }
  return st;
}

// Waits for a mount or unmount under way, since `mu` is held across the system calls;
// holds_share() does the same.
bool NfsMount::mounted() const {
  base::MutexLock lock(&s_->mu);
  return s_->mounted;
}

bool NfsMount::holds_share() const {
  base::MutexLock lock(&s_->mu);
  return s_->holder_fd.valid() && s_->holder_map != nullptr;
}

}  // namespace vodu::conf::nfsmnt
