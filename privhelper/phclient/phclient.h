// File: privhelper/phclient/phclient.h
//
// The client of the privileged helper (`PHClient`) and the transport under it, shared by the
// service and the application. Each gives it its own process runner and its own place for the
// count of dismissed prompts.
//
//   PHClientDeps d = SystemPHClientDeps(run, SelfDir() + "/tamsider-privhelper");
//   d.read_dismiss_count = ...; d.write_dismiss_count = ...; d.log = ...;
//   PHClient c(std::move(d));
//   c.SetInstallReason("Allow using admin to improve compatibility?");
//   base::Status st = c.Symlink(src, "/usr/local/bin/docker");   // installs/updates first
//
// Before its first request the client makes sure the helper is installed and as new as the
// helper given in its deps (`EnsureReady`): it asks the helper to update itself from that
// file, and when no helper answers and none is installed it installs one through pkexec (the
// administrator prompt). A dismissed prompt (pkexec status 126) is `canceled`; the count of
// dismissals since the last installation is kept by the caller ("admin_dismissCount") and
// survives restarts.
//
// A program that an installed helper would not serve (one run from a build folder rather than
// from /opt/tamsider/bin) never shows the prompt: where no helper answers, its requests fail
// with `notServed`, whose text says once, in the log, what needs the installed package.
//
// `MakeTap`, `MountNfs` and `UnmountNfs` go only to a helper that is installed and answers: it never installs or updates
// the helper and never shows the administrator prompt.
//
// Errors carry exactly the texts the callers compare: "canceled",
// "canceledAndReachedMaxDismissCount", "pathNotAllowed", "badSignature",
// "launchdPlistChanged", "connectionInvalid", or the helper's own description.
//
// The transport refuses a server that is not root, or whose socket folder someone other than
// root may write, as "connectionInvalid".
//
// Thread safety: every operation may be called from any thread; operations run one at a time.
#ifndef TAMS_PRIVHELPER_PHCLIENT_PHCLIENT_H_
#define TAMS_PRIVHELPER_PHCLIENT_PHCLIENT_H_

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "privhelper/wire/wire.h"
#include "vodu/ids/ids.h"

namespace privhelper::phclient {

inline constexpr base::ErrorTag kErrCanceled{"canceled", base::ErrorKind::kCancelled};
// No helper is installed, and this program is not one that an installed helper serves.
inline constexpr base::ErrorTag kErrNotServed{"notServed", base::ErrorKind::kFailedPrecondition};
inline constexpr char kCanceledAndReachedMaxDismissCount[] = "canceledAndReachedMaxDismissCount";
inline constexpr char kDefaultInstallReason[] = "Allow using admin to improve compatibility?";
inline constexpr int64_t kMaxDismissCount = 2;

// The running executable ("" when unknown), and its folder (where the helper is shipped beside
// it; "." when unknown).
std::string SelfPath();
std::string SelfDir();

// One request on the helper's socket and its reply.
base::Status SendToHelper(const std::string& socket_path, const wire::Route& route,
                          std::optional<nlohmann::json> payload);

// A finished program: its merged output and its exit status (128 + signal when killed).
struct RunOutcome {
  std::string output;
  int32_t status = 0;
};
// Runs `path` with `args` to its end; fails only when it cannot be started.
using Runner = std::function<base::Result<RunOutcome>(const std::string& path,
                                                      const std::vector<std::string>& args)>;

struct PHClientDeps {
  std::function<base::Status(const wire::Route&, std::optional<nlohmann::json>)> send;
  std::function<bool()> check_installed;
  // Runs the installer with the prompt's message; kErrCanceled when the prompt was dismissed.
  std::function<base::Status(const std::string& reason)> install;
  std::function<int64_t()> read_dismiss_count;
  std::function<void(int64_t)> write_dismiss_count;
  std::function<void(const std::string&)> log;
  std::string helper_bundle_path;  // the helper shipped beside the caller
  // The running program, and the programs an installed helper serves. A program elsewhere (a
  // development build) never asks for an installation that the helper would then refuse.
  std::string self_path;  // empty: taken to be served
  std::vector<std::string> served_paths = {vodu::ids::kInstalledServicePath,
                                           vodu::ids::kInstalledAppPath};
};

// Where the system's parts are.
struct SystemTools {
  std::string socket = vodu::ids::kPrivHelperSocket;
  std::string systemctl = "/usr/bin/systemctl";
  std::string pkexec = "/usr/bin/pkexec";
};

// The system's parts of the deps: the helper's socket, `systemctl is-enabled` of its socket
// unit and `pkexec <helper> install`, both through `run`. The caller adds the dismissal count
// and the log.
PHClientDeps SystemPHClientDeps(Runner run, std::string helper_bundle_path, SystemTools tools = {});

// pkexec <helper> install <reason>: 0 success, 126 dismissed (kErrCanceled), 127 not
// authorised. The polkit action of the install quotes the command line, and so the reason, in
// its prompt.
base::Status InstallWithPkexec(const Runner& run, const std::string& pkexec,
                               const std::string& helper, const std::string& reason);

// "admin_dismissCount" in the JSON object file `path` (absent or unreadable: 0). A write keeps
// the file's other keys.
int64_t ReadDismissCount(const std::string& path);
void WriteDismissCount(const std::string& path, int64_t value);

class PHClient {
 public:
  explicit PHClient(PHClientDeps deps);

  void SetInstallReason(const std::string& reason) TAMS_LOCKS_EXCLUDED(reason_mu_);
  std::string install_reason() const TAMS_LOCKS_EXCLUDED(reason_mu_);

  base::Status EnsureReady() TAMS_LOCKS_EXCLUDED(mu_);
  base::Status Update() TAMS_LOCKS_EXCLUDED(mu_);
  base::Status Install() TAMS_LOCKS_EXCLUDED(mu_);
  bool CheckInstalled() TAMS_LOCKS_EXCLUDED(mu_);
  base::Status Uninstall() TAMS_LOCKS_EXCLUDED(mu_);
  base::Status Symlink(const std::string& src, const std::string& dest) TAMS_LOCKS_EXCLUDED(mu_);
  // The symlink entry's rule: a `canceled` becomes "canceledAndReachedMaxDismissCount" once
  // the count has reached kMaxDismissCount.
  base::Status SymlinkEntry(const std::string& src, const std::string& dest)
      TAMS_LOCKS_EXCLUDED(mu_);
  // Asks the helper for the caller's persistent TAP, as it is: no installation, no update, no
  // prompt. Runs beside the other operations rather than after them, so a bridge never waits
  // for a prompt that another operation shows.
  base::Status MakeTap(const wire::TapRequest& req);
  // Asks the helper to mount the guest's share on the caller's folder, or to unmount it; as
  // MakeTap, only from a helper that is installed and answers.
  base::Status MountNfs(const wire::NfsMountRequest& req);
  base::Status UnmountNfs(const wire::NfsUnmountRequest& req);

  bool ready() const TAMS_LOCKS_EXCLUDED(mu_);
  bool canceled_install() const TAMS_LOCKS_EXCLUDED(mu_);

 private:
  base::Status EnsureReadyLocked() TAMS_REQUIRES(mu_);
  base::Status UpdateLocked() TAMS_REQUIRES(mu_);
  base::Status InstallLocked() TAMS_REQUIRES(mu_);
  base::Status SymlinkLocked(const std::string& src, const std::string& dest) TAMS_REQUIRES(mu_);

  PHClientDeps deps_;
  mutable base::Mutex mu_;
  bool ready_ TAMS_GUARDED_BY(mu_) = false;
  bool said_not_served_ TAMS_GUARDED_BY(mu_) = false;
  bool canceled_install_ TAMS_GUARDED_BY(mu_) = false;
  mutable base::Mutex reason_mu_;
  std::string install_reason_ TAMS_GUARDED_BY(reason_mu_) = kDefaultInstallReason;
};

}  // namespace privhelper::phclient

#endif  // TAMS_PRIVHELPER_PHCLIENT_PHCLIENT_H_
