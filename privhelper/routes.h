// File: privhelper/routes.h
//
// The helper's route handlers and the command-line uninstaller.
//
//   Caller who{pid, uid, gid, exe};                  // from the server's peer check
//   base::Status st = HandleSymlink({src, dest}, who, SymlinkPolicy{});
//   base::Status st = HandleTap({"tams1f0c6e2a9b3", 1500, "192.168.106.1", "255.255.255.0", ""},
//                               who, TapPolicy{});
//   base::Status st = HandleUpdate({"/opt/tamsider/bin/tamsider-privhelper"}, UpdateOptions{});
//
// Every handler acts only for its caller: a link at the Docker socket's place points to a
// socket of the caller's own uid; links in the command folder point into the installed
// application. Paths are resolved without following symbolic links, nothing is deleted
// recursively, and a link is replaced by renaming a new one over it.
//
// A TAP is made only under a name of the bridges' form, owned by the caller, at most
// TapPolicy::max_taps of them per user; an existing interface of that name must be a TAP the
// caller owns, and no address may overlap a route of the main table on another interface.
//
// The NFS routes mount the guest's export only on the caller's own <passwd home>/Tamsider, with
// options of the helper's own choosing, and unmount only that share from there.
//
// HandleUpdate and HandleUninstall end the process through their `exit` when they succeed
// (the production `exit` does not return); their errors go back to the client.
#ifndef TAMS_PRIVHELPER_ROUTES_H_
#define TAMS_PRIVHELPER_ROUTES_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "privhelper/wire/wire.h"
#include "vodu/ids/ids.h"

namespace privhelper {

struct Caller {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string exe;
};

struct SymlinkPolicy {
  std::string bin_dir = "/usr/local/bin";
  std::string docker_dest = vodu::ids::kSystemDockerSocket;
  std::string install_dir = vodu::ids::kInstallDir;
  // Names allowed in bin_dir; an entry ending in '*' is a prefix.
  std::vector<std::string> names = {"tamsctl",        "tams",    "docker",
                                    "docker-compose", "kubectl", "docker-credential-*"};
};

base::Status HandleSymlink(const wire::SymlinkRequest& req, const Caller& caller,
                           const SymlinkPolicy& policy);

struct TapPolicy {
  int max_taps = 16;  // TAPs of the bridges' name form one user may own
};

// Makes the persistent TAP `req.name` owned by the caller's uid unless it exists, then sets its
// MTU, link up and addresses where they differ, in the calling thread's network namespace.
// Every refusal is an error whose message says why ("tams0123456789a belongs to another user").
base::Status HandleTap(const wire::TapRequest& req, const Caller& caller, const TapPolicy& policy);

// The system calls of the mount routes (tests record them): mount(2) and umount2(2), each
// returning 0 or -1 with errno.
struct MountSyscalls {
  std::function<int(const std::string& source, const std::string& target, const std::string& type,
                    unsigned long flags, const std::string& data)>
      mount;
  std::function<int(const std::string& target, int flags)> umount;
};
MountSyscalls SystemMountSyscalls();

struct MountPolicy {
  MountPolicy();
  std::string folder_name = vodu::ids::kNfsFolderName;
  // The caller's home; the password database's when empty.
  std::function<base::Result<std::string>(uid_t)> home_of;
  MountSyscalls sys;
  std::string mountinfo = "/proc/self/mountinfo";  // as seen in the caller's namespace
  // Runs the checks and system calls in the caller's mount namespace; a child process that
  // enters it when empty (tests run them in place).
  std::function<base::Status(const Caller&, const std::function<base::Status()>&)>
      in_callers_namespace;
  // Marks the share on `target` hidden from browsing or not (platform::mountmark); may be empty.
  std::function<base::Status(const std::string& target, bool hide)> mark_hidden;
};

// Mounts the guest's export (127.0.0.1:req.port) on the caller's folder, which must be exactly
// <the caller's passwd home>/Tamsider: a directory of the caller's, reached without a link, in
// a home of the caller's, with nothing mounted on it (the share left from an earlier run is
// unmounted first). Options: wire::NfsMountOptions, flags nosuid and nodev; nothing of the
// request but the port reaches the mount. Refusals are kPermissionDenied with the reason.
base::Status HandleNfsMount(const wire::NfsMountRequest& req, const Caller& caller,
                            const MountPolicy& policy);
// Force-unmounts the share from the caller's folder (detached when busy). Success when nothing
// is mounted there; a mount there that is not the share is refused.
base::Status HandleNfsUnmount(const wire::NfsUnmountRequest& req, const Caller& caller,
                              const MountPolicy& policy);

struct InstallPaths {
  std::string executable = vodu::ids::kPrivHelperInstalledPath;
  std::vector<std::string> units = {vodu::ids::kPrivHelperSocketUnit,
                                    vodu::ids::kPrivHelperServiceUnit};
  std::string systemctl = "/usr/bin/systemctl";
  std::string systemd_run = "/usr/bin/systemd-run";
  std::string usermod = "/usr/sbin/usermod";
  std::string socket = vodu::ids::kPrivHelperSocket;  // made by the socket unit
};

struct UpdateOptions {
  // The running helper's image (its embedded sections) and its installed path.
  std::string self_image = "/proc/self/exe";
  std::function<base::Result<std::string>()> self_path;  // default: /proc/self/exe's target
  std::string label = vodu::ids::kPrivHelperLabel;
  // Runs after the checks, before the write (tests change the candidate here).
  std::function<void()> after_checks;
  std::function<void(int)> exit;  // default: _exit
  // Where a build whose units changed writes them, and the manager that reloads them.
  InstallPaths paths;
};

// getSelfPath: the running executable's path, or CodeInfoError getSelfPath(errno).
base::Result<std::string> GetSelfPath();

base::Status HandleUpdate(const wire::UpdateRequest& req, const UpdateOptions& options);

// A raw Ed25519 public key as people compare it: the first 16 hex digits of the SHA-256 of its
// public key info (what `openssl pkey -pubout -outform DER | sha256sum` prints of the key).
std::string KeyFingerprint(std::string_view raw);

// Verifies a detached Ed25519 signature over `data` with a raw 32-byte public key.
bool VerifySignature(std::string_view data, std::string_view signature, std::string_view key);

struct UninstallOptions {
  InstallPaths paths;
  std::function<base::Result<std::string>()> self_path;  // default: GetSelfPath
  std::function<void(int)> exit;                         // default: _exit
  std::chrono::milliseconds max_wait = std::chrono::seconds(60);
};

// The route: starts the uninstaller as a transient unit (a child would die with this service's
// control group) and ends the process.
base::Status HandleUninstall(const UninstallOptions& options);

// "+42" -> 42; digits with an optional sign, within 32 bits.
std::optional<int32_t> ParseProcessId(const std::string& text);

// The `uninstall` command; args[0] is "uninstall". Returns the exit status.
int UninstallFromCommandLine(const std::vector<std::string>& args, const UninstallOptions& options);

// Writes `data` beside `target` under a temporary name with `mode`, owned by root, synced, then
// renamed over `target`: the old file stays whole until the new one is complete.
base::Status ReplaceFile(const std::string& target, const std::string& data, mode_t mode);

// The `install` command, run as root through pkexec: installs this very executable, when its
// signature holds, with its embedded units, enables the socket and adds the user pkexec ran it
// for (PKEXEC_UID) to the clients' group `tamsider`. Returns the exit status.
int InstallFromCommandLine(const InstallPaths& paths);

// Runs a program (no PATH search) and waits; the exit status, or 128 + signal.
base::Result<int> RunAndWait(const std::vector<std::string>& argv);

}  // namespace privhelper

#endif  // TAMS_PRIVHELPER_ROUTES_H_
