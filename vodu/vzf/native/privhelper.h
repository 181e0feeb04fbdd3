// File: vodu/vzf/native/privhelper.h
//
// The service's client of the privileged helper (`PHClient`) and the transport under it.
//
//   PHClient& c = PrivhelperClient();          // one per process
//   c.SetInstallReason("Allow using admin to improve compatibility?");
//   base::Status st = c.Symlink(src, "/usr/local/bin/docker");   // installs/updates first
//
// Before its first request the client makes sure the helper is installed and as new as the
// helper beside the service's executable (`EnsureReady`): it asks the helper to update itself
// from that file, and when no helper answers and none is installed it installs one through
// pkexec (the administrator prompt). A dismissed prompt (pkexec status 126) is `canceled`; the
// count of dismissals since the last installation is kept in the user's
// "admin_dismissCount" (a small JSON file) and survives restarts.
//
// TAPs for the host bridges (`MakeTap`, and the maker that platform/tap asks, `HelperTapMaker`)
// go only to a helper that is installed and answers: that request never installs or updates the
// helper and never shows the administrator prompt, since bridges come up on their own at start.
// Without a helper it fails with "connectionInvalid" and the bridge with `invalidAccess`.
//
// Errors carry exactly the texts the service compares: "canceled",
// "canceledAndReachedMaxDismissCount", "pathNotAllowed", "badSignature",
// "launchdPlistChanged", "connectionInvalid", or the helper's own description.
//
// The transport refuses a server that is not root, or whose socket folder someone other than
// root may write, as "connectionInvalid".
//
// Thread safety: every operation may be called from any thread; operations run one at a time.
#ifndef TAMS_VODU_VZF_NATIVE_PRIVHELPER_H_
#define TAMS_VODU_VZF_NATIVE_PRIVHELPER_H_

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "platform/tap/tap.h"
#include "privhelper/wire/wire.h"

namespace vodu::vzf::native {

inline constexpr base::ErrorTag kErrCanceled{"canceled", base::ErrorKind::kCancelled};
inline constexpr char kCanceledAndReachedMaxDismissCount[] = "canceledAndReachedMaxDismissCount";
inline constexpr char kDefaultInstallReason[] = "Allow using admin to improve compatibility?";
inline constexpr int64_t kMaxDismissCount = 2;

// One request on the helper's socket and its reply.
base::Status SendToHelper(const std::string& socket_path, const privhelper::wire::Route& route,
                          std::optional<nlohmann::json> payload);

struct PHClientDeps {
  std::function<base::Status(const privhelper::wire::Route&, std::optional<nlohmann::json>)> send;
  std::function<bool()> check_installed;
  // Runs the installer with the prompt's message; kErrCanceled when the prompt was dismissed.
  std::function<base::Status(const std::string& reason)> install;
  std::function<int64_t()> read_dismiss_count;
  std::function<void(int64_t)> write_dismiss_count;
  std::function<void(const std::string&)> log;
  std::string helper_bundle_path;  // the helper shipped beside the service
};

// The production dependencies: the socket, systemctl, pkexec and the user's defaults file.
PHClientDeps DefaultPHClientDeps();

// pkexec <helper> install: 0 success, 126 dismissed (kErrCanceled), 127 not authorised.
base::Status InstallWithPkexec(const std::string& pkexec, const std::string& helper,
                               const std::string& reason);

// The user's "admin_dismissCount" in `path` (absent or unreadable: 0).
int64_t ReadDismissCount(const std::string& path);
void WriteDismissCount(const std::string& path, int64_t value);

class PHClient {
 public:
  explicit PHClient(PHClientDeps deps);

  void SetInstallReason(const std::string& reason) TAMS_LOCKS_EXCLUDED(reason_mu_);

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
  base::Status MakeTap(const privhelper::wire::TapRequest& req);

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
  bool canceled_install_ TAMS_GUARDED_BY(mu_) = false;
  mutable base::Mutex reason_mu_;
  std::string install_reason_ TAMS_GUARDED_BY(reason_mu_) = kDefaultInstallReason;
};

// The process-wide client over DefaultPHClientDeps.
PHClient& PrivhelperClient();

// The maker for platform::tap::SetPrivilegedMaker: the TAP's options through client->MakeTap;
// a missing helper's error says so in words. `client` must outlive the maker.
platform::tap::PrivilegedMaker HelperTapMaker(PHClient* client);

}  // namespace vodu::vzf::native

#endif  // TAMS_VODU_VZF_NATIVE_PRIVHELPER_H_
