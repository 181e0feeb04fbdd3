// File: platform/vz/virtiofs.h
//
// How a machine's directory shares reach the guest: over virtiofs, served by Debian's virtiofsd
// (QEMU 7.2's C daemon) beside QEMU, or over 9p, served by QEMU itself; and how virtiofsd runs.
//
//   ShareHost host = ReadShareHost("/usr/lib/qemu/virtiofsd");
//   auto choice = ChooseShareTransport(ShareTransport::kAuto, /*read_only=*/false, host);
//   if (choice && choice->transport == ShareTransport::kVirtiofs) {
//     SpawnSpec spec;
//     spec.argv = VirtiofsdArgv("/usr/lib/qemu/virtiofsd", "/", *choice);
//     spec.nofile = choice->nofile;
//     if (choice->mode == VirtiofsdMode::kUserNamespace) spec.userns = VirtiofsdUserNamespace();
//   }
//
// virtiofsd runs in one of two ways:
// - privileged: a service with CAP_SYS_ADMIN (root) runs it as itself, and the guest's files
//   are the host's files with root's rights;
// - in a user namespace of its own (spawn.h), for a service without privilege. virtiofsd acts
//   for each guest request with the caller's uid and gid (setresuid/setresgid of the thread), and
//   in that namespace only the service's own uid and gid exist. The namespace maps them to
//   themselves, so the guest sees the user's files as the user's (the host's other owners show
//   as 65534), and a seccomp filter turns virtiofsd's switches to any other id into no-ops: a
//   guest root (the engine, most containers) or any other guest uid then creates files as the
//   user, as 9p does for such a service; the guest's own kernel has checked the caller's rights
//   against the owners and modes it sees before the request comes. A chown to an id the
//   namespace cannot hold succeeds without changing the owner, as on 9p (security_model=none).
//   Whatever the guest asks, virtiofsd reaches no more than the user could: the kernel checks
//   every access against the user's host ids, and the namespace's capabilities reach only the
//   user's own files.
// 9p serves where virtiofs cannot: no virtiofsd, a read-only share (virtiofsd has no read-only
// mode), a service without privilege where the kernel refuses it a user namespace, or a
// descriptor limit that would cap the files the guest can walk (below).
//
// Thread safety: every function may be called from any thread; ReadShareHost forks a short-lived
// child (ProbeUserNamespace) when the service has no privilege.
#ifndef TAMS_PLATFORM_VZ_VIRTIOFS_H_
#define TAMS_PLATFORM_VZ_VIRTIOFS_H_

#include <linux/filter.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/vz/spawn.h"

namespace platform::vz {

enum class VirtiofsdMode {
  kPrivileged,     // as the service itself (it has CAP_SYS_ADMIN)
  kUserNamespace,  // in a user namespace of its own (VirtiofsdUserNamespace)
};

// How a machine's directory shares reach the guest.
enum class ShareTransport {
  kAuto,  // virtiofs where it can run, 9p otherwise
  k9p,
  kVirtiofs,  // fails to create where virtiofsd cannot run
};

// virtiofsd holds one open descriptor for every file the guest has looked up and still caches,
// so its descriptor limit caps the files a guest can walk: past it the guest's programs see "Too
// many open files". It is raised to kVirtiofsWantDescriptors (virtiofsd's own aim) where the
// service may (CAP_SYS_RESOURCE), else to the hard limit; a limit below kVirtiofsMinDescriptors
// makes 9p the better choice, for 9p serves any tree.
inline constexpr uint64_t kVirtiofsMinDescriptors = 65536;
inline constexpr uint64_t kVirtiofsWantDescriptors = 1000000;

// The kernel's settings that may refuse a user namespace to a process without privilege, as
// their files read (trimmed; empty where the file does not exist).
struct UsernsSettings {
  std::string unprivileged_userns_clone;  // /proc/sys/kernel/unprivileged_userns_clone (Debian)
  std::string max_user_namespaces;        // /proc/sys/user/max_user_namespaces
  std::string apparmor_restrict;          // /proc/sys/kernel/apparmor_restrict_unprivileged_userns
};
UsernsSettings ReadUsernsSettings();

// Why the kernel refused the probe (`probe_error`, ProbeUserNamespace's message): the setting
// that explains it, else the probe's own error.
std::string ExplainUsernsRefusal(const std::string& probe_error, const UsernsSettings& s);

// What decides the transport, as read from this process and the kernel.
struct ShareHost {
  std::string virtiofsd_error;    // why the daemon cannot be run; empty when it can
  bool cap_sys_admin = false;     // effective
  bool cap_sys_resource = false;  // effective: descriptor limits may be raised
  uint64_t nofile_hard = 0;       // the hard descriptor limit; UINT64_MAX for none
  uint64_t nr_open = 1048576;     // fs.nr_open: no descriptor limit goes beyond it
  // Without CAP_SYS_ADMIN: why a user namespace of the service's own cannot serve virtiofsd;
  // empty when it can (or when the service has the privilege and needs none).
  std::string userns_refused;
};
ShareHost ReadShareHost(const std::string& virtiofsd);

struct ShareChoice {
  ShareTransport transport = ShareTransport::k9p;  // k9p or kVirtiofs
  VirtiofsdMode mode = VirtiofsdMode::kPrivileged;
  uint64_t nofile = 0;  // virtiofsd's descriptor limit (virtiofs only)
  std::string why;      // under 9p: why not virtiofs ("a share is read-only", ...)
};

// The transport for shares `requested` (kAuto, k9p, kVirtiofs) on `host`. A request for virtiofs
// where it cannot run fails with the reason; the descriptor cap does not stop such a request.
base::Result<ShareChoice> ChooseShareTransport(ShareTransport requested, bool read_only,
                                               const ShareHost& host);

// The daemon's command line for one share whose folder is `source`, on the listening socket at
// descriptor 3.
std::vector<std::string> VirtiofsdArgv(const std::string& virtiofsd, const std::string& source,
                                       const ShareChoice& choice);

// The user namespace of virtiofsd for a service without privilege: this process's effective uid
// and gid, the capabilities virtiofsd sets itself up with and keeps (it drops the rest), and
// CredentialSwitchFilter.
UserNamespace VirtiofsdUserNamespace();

// The seccomp program that makes virtiofsd's per-request credential switches no-ops and its
// chown to ids other than `uid`/`gid` (or -1) succeed without effect; every other call passes.
std::vector<sock_filter> CredentialSwitchFilter(uid_t uid, gid_t gid);

// One line for people (the log, the diagnostic report): how this host's folders reach the
// guest, e.g. "virtiofs (virtiofsd in a user namespace of its own, up to 1000000 open files)" or
// "9p (user namespaces are refused: user.max_user_namespaces is 0)".
std::string DescribeShareChoice(const ShareChoice& choice);

}  // namespace platform::vz

#endif  // TAMS_PLATFORM_VZ_VIRTIOFS_H_
