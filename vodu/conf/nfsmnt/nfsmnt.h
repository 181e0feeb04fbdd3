// File: vodu/conf/nfsmnt/nfsmnt.h
//
// The NFS mount of the guest's files on ~/Tamsider. The guest exports its files (Docker volumes,
// Linux machines) over NFS 4.0; the core forwards a loopback TCP port to the export and gives it
// to `NfsMount::SetNfsPort`. When the guest agent reports the export ready (host-control method
// `OnNfsReady`) the share is mounted with the kernel's own NFS client; when the service stops,
// `InternalUnmountNfs` force-unmounts it.
//
//   vodu::conf::nfsmnt::NfsMount nfs({});           // mount point coredir::NfsMountpoint()
//   nfs.SetNfsPort(forward_port);
//   base::Status st = nfs.OnNfsReady();             // from the guest's RPC task
//   ...
//   (void)nfs.InternalUnmountNfs();                 // from the stop path; within 10 s
//
// While nothing is mounted the folder holds "README.txt", a notice that the files appear there
// only while the service runs, and the folder is made read-only (0555) so that nobody puts
// files into it by mistake.
//
// Privilege: mount(2) and umount2(2) need CAP_SYS_ADMIN. A process that has it (root) mounts
// itself. The service runs as the user without capabilities; it then asks the privileged
// helper (`helper_mount` / `helper_unmount`), which mounts only on the account's own
// <passwd home>/Tamsider. So the helper is asked only when this service's folder is that one:
// a service started with another HOME says once that its folder stays unmounted. Where neither
// may mount (no helper installed and answering, or the folder is not the account's) and where
// the kernel has no NFS client (no nfs4 in /proc/filesystems after a failed mount), `OnNfsReady`
// prepares the folder, says so once (one log line and one notice through `tell_user`; the log
// is part of the diagnostic report) and fails with kErrMountUnprivileged or kErrNoNfsClient;
// without an NFS client later calls skip the mount. The guest is never told of a mount that did
// not happen.
//
// Hidden from browsing (the setting mount_hide_shared, read at each mount through
// `hide_shared`): the mount is marked for file managers (platform::mountmark) by whoever makes
// it, and the mark goes with the unmount.
//
// Linux mount: source "Tamsider:/", type "nfs4", options MountOptionsText(port) (NFS 4.0 over
// TCP to 127.0.0.1, soft), flags nosuid and nodev: the guest's set-user-id files and device
// nodes never take effect on the host. NFS has no mount option for the ids the files are used
// with: each request carries the calling process's own uid and gid, so the user works on the
// share as themselves. The target is opened without following links, so that a link planted
// at the mount point cannot redirect a privileged mount.
//
// Contract:
// - `OnNfsReady` and `InternalUnmountNfs` are serialised by one mutex. `InternalUnmountNfs`
//   marks the object stopping first: a mount that starts afterwards is refused, a mount under
//   way finishes and is then unmounted. So a stop racing the guest's readiness never leaves the
//   share mounted.
// - `InternalUnmountNfs` returns within `unmount_limit` (10 s), also while a mount or unmount
//   hangs on a dead server; the work then goes on in its own task and records its outcome, and
//   a later call tries again.
// - Errors: "nfs port forward not available"; "mount nfs: mount(): <reason>"; "unmount nfs:
//   umount2(): <reason>"; "context deadline exceeded"; "nfs mount refused: the service is
//   stopping"; "nfs mount is off: mounting needs privileges this service does not have" (or
//   the helper's reason); "nfs mount is off: the kernel has no NFS client".
//
// Thread safety: every member may be called from any thread. The object may be destroyed while
// an unmount that ran past its limit is still under way (that work owns its state).
#ifndef TAMS_VODU_CONF_NFSMNT_NFSMNT_H_
#define TAMS_VODU_CONF_NFSMNT_NFSMNT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "privhelper/wire/wire.h"

namespace vodu::conf::nfsmnt {

// The name the share is mounted from (shown by mount(8) and /proc/mounts).
inline constexpr const char* kMountSource = privhelper::wire::kNfsMountSource;
inline constexpr char kReadmeName[] = "README.txt";
inline constexpr auto kUnmountLimit = std::chrono::seconds(10);
inline constexpr base::ErrorTag kErrMountUnprivileged{
    "nfs mount is off: mounting needs privileges this service does not have",
    base::ErrorKind::kFailedPrecondition};
inline constexpr base::ErrorTag kErrNoNfsClient{"nfs mount is off: the kernel has no NFS client",
                                                base::ErrorKind::kUnavailable};
// The notice to the user when the mount is off.
inline constexpr char kUnprivilegedTitle[] = "Linux files not mounted";
std::string UnprivilegedText(const std::string& dir);
std::string NoNfsClientText(const std::string& dir);

// Whether the running kernel has an NFS 4 client now (nfs4 in /proc/filesystems).
bool KernelHasNfsClient();

// The notice written into the bare mount folder.
std::string_view ReadmeText();

// The kernel client's options for the export behind loopback port `port`.
std::string MountOptionsText(uint16_t port);

// Mounts the share from 127.0.0.1:`port` on `dir` after an unflagged unmount of `dir` (its
// outcome ignored). Errors are "mount nfs: ..." ("mount(): <reason>" for the system call).
base::Status MountNfs(uint16_t port, const std::string& dir);

// Forced unmount of `dir` (MNT_FORCE: pending requests to a dead server are aborted); when the
// share is still busy, it is detached (MNT_DETACH) so that the folder is free at once. Links at
// `dir` are not followed. Errors are "unmount nfs: umount2(): <reason>".
base::Status UnmountNfs(const std::string& dir);

// True when `path` and `path`/.. can both be examined and lie on different devices.
bool IsMountpoint(const std::string& path);

// Whether this process may call mount(2): CAP_SYS_ADMIN in its effective set.
bool HasMountPrivilege();

class NfsMount {
 public:
  struct Options {
    // The mount folder; coredir::NfsMountpoint() (~/Tamsider, created 0755) when empty.
    std::string mountpoint;
    // The system calls; MountNfs and UnmountNfs when empty (tests give their own).
    std::function<base::Status(uint16_t port, const std::string& dir)> mount;
    std::function<base::Status(const std::string& dir)> unmount;
    // Whether mounting is possible here; HasMountPrivilege when empty.
    std::function<bool()> may_mount;
    // The privileged helper's mount and unmount of the share on `dir`, for a service that may
    // not mount itself; none when empty. An error tagged kErrMountUnprivileged means that the
    // helper cannot serve (none installed and answering); its message is told to the user.
    std::function<base::Status(uint16_t port, const std::string& dir, bool hide)> helper_mount;
    std::function<base::Status(const std::string& dir)> helper_unmount;
    // The one folder the helper mounts on (<passwd home>/Tamsider); asked only when
    // helper_mount is set.
    std::function<base::Result<std::string>()> helper_folder;
    // Whether the kernel has an NFS client; KernelHasNfsClient when empty.
    std::function<bool()> has_nfs_client;
    // The setting mount_hide_shared (off when empty), and the mark of an own mount
    // (platform::mountmark::MarkHidden when empty).
    std::function<bool()> hide_shared;
    std::function<base::Status(const std::string& dir, bool hide)> mark_hidden;
    // Tells the user (title, text) once that the mount is off; nobody when empty.
    std::function<void(const std::string& title, const std::string& text)> tell_user;
    base::Duration unmount_limit = kUnmountLimit;
    // Measures the unmount limit; the real clock when null.
    base::Clock* clock = nullptr;
  };

  explicit NfsMount(Options o);
  ~NfsMount();
  NfsMount(const NfsMount&) = delete;
  NfsMount& operator=(const NfsMount&) = delete;

  // The host loopback port of the forward to the guest's export; 0 means none.
  void SetNfsPort(uint16_t port);
  // The guest's export is ready: mount it (once; later calls succeed at once while mounted).
  base::Status OnNfsReady();
  // Unmounts when mounted; success when nothing is mounted. Called at a stop request and again
  // at exit; after a failure the next call tries again.
  base::Status InternalUnmountNfs();

  // Whether the share counts as mounted (mounted here, or found mounted).
  bool mounted() const;
  // Whether the mounted share's notice file is held open.
  bool holds_share() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace vodu::conf::nfsmnt

#endif  // TAMS_VODU_CONF_NFSMNT_NFSMNT_H_
