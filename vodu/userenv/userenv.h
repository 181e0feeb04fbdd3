// File: vodu/userenv/userenv.h
//
// The user's environment as their own login shell sets it up.
//
// The service asks the login shell once per process: it runs the shell as a login shell with a
// command that starts the service executable's `report-env` mode, which sends its whole
// environment back over the control interface (`InternalReportEnv`). The service then takes
// PATH, SSH_AUTH_SOCK, DOCKER_CONFIG and ZDOTDIR from it.
//
//   EnvReportSlot slot;                    // owned by the control server
//   auto report = RunEnvReport(slot, runner, "/usr/bin/zsh", {"-i"}, exe,
//   std::chrono::seconds(10));
//   // meanwhile, the control server's InternalReportEnv handler calls slot.Deliver(report)
//   UserDetails d = UserDetailsFromEnv(*report, ...);
//
// Thread safety: `EnvReportSlot` may be used from any thread; one request is pending at a
// time (a newer `RunEnvReport` replaces an older one). The other functions are free functions
// that touch the process environment only where they say so.
#ifndef TAMS_VODU_USERENV_USERENV_H_
#define TAMS_VODU_USERENV_USERENV_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "vodu/vmtypes/vmtypes.h"

namespace vodu::userenv {

// The error InternalReportEnv answers when no request waits for a report.
inline constexpr base::ErrorTag kErrNoActiveRequest{"no active env report request",
                                                    base::ErrorKind::kFailedPrecondition};
inline constexpr base::ErrorTag kErrReportTimeout{"env report timeout", base::ErrorKind::kTimeout};

// One pending environment request: a hand-over of capacity 1.
class PendingEnvReport {
 public:
  // Takes the report if none was delivered yet; false when the slot is already full.
  bool Put(vmtypes::EnvReport report);
  // Waits until a report arrives or `limit` passes (then nullopt).
  std::optional<vmtypes::EnvReport> Wait(std::chrono::steady_clock::time_point deadline);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<vmtypes::EnvReport> report_ TAMS_GUARDED_BY(mu_);
};

// The control server's reference to the pending request (`setupEnvChan`).
class EnvReportSlot {
 public:
  // Publishes a new pending request, replacing any older one.
  std::shared_ptr<PendingEnvReport> Begin();
  // Clears the reference, only when it still points at `pending`.
  void End(const std::shared_ptr<PendingEnvReport>& pending);
  // InternalReportEnv: takes the pending request out of the slot (so a second report for the
  // same request fails) and hands it the report. kErrNoActiveRequest when there is none.
  base::Status Deliver(vmtypes::EnvReport report);

 private:
  base::Mutex mu_;
  std::shared_ptr<PendingEnvReport> current_ TAMS_GUARDED_BY(mu_);
};

// Runs a login shell: argv[0] is the shell's path, the rest its arguments. Must end the shell
// when `limit` passes and return an error for a failed start, a non-zero exit or a kill.
using LoginShellRunner = std::function<base::Status(const std::vector<std::string>& argv,
                                                    std::chrono::milliseconds limit)>;

// The command text the login shell runs: "sh -c " + the quoted command of (exe, "report-env"),
// quoted once more as one word; for zsh prefixed with "export ZDOTDIR; ".
std::string ReportEnvCommandText(std::string_view shell, std::string_view exe);

// Runs `shell` with `extra_args`, "-c" and the command text through `run`, and waits for the
// report (delivered through `slot`) until `limit` (counted from the start) passes.
// Errors: the runner's error; kErrReportTimeout when no report came in time.
base::Result<vmtypes::EnvReport> RunEnvReport(EnvReportSlot& slot, const LoginShellRunner& run,
                                              const std::string& shell,
                                              const std::vector<std::string>& extra_args,
                                              const std::string& exe,
                                              std::chrono::milliseconds limit);

struct UserDetails {
  bool is_admin = false;
  std::string shell;
  std::string home;
  std::string env_path;
  std::string env_docker_config;
  std::string env_zdotdir;
  std::string env_ssh_auth_sock;
};

// Fills the four environment fields from "name=value" entries (split at the first '='; entries
// without '=' are skipped; a later duplicate wins).
void FillFromEnv(const std::vector<std::string>& environ, UserDetails* details);

// What `GetUserDetails` needs from the rest of the service.
struct UserDetailsDeps {
  LoginShellRunner run_login_shell;
  std::string exe;                                     // the service executable (runs `report-env`)
  std::string shell;                                   // the login shell; empty when unknown
  std::string home;                                    // the user's home directory
  std::vector<gid_t> groups;                           // the process's group list
  gid_t admin_gid = 80;                                // the administrators' group
  bool use_admin = true;                               // configuration `setup.use_admin`
  std::function<base::Status()> uninstall_privhelper;  // may be empty
  std::string own_path;                                // the service's own PATH, the last resort
  std::chrono::milliseconds limit{10000};
  // Logging hooks; may be empty.
  std::function<void(std::string_view msg, const base::Error* err)> log_warning;
  std::function<void(std::string_view msg, const base::Error* err)> log_error;
  std::function<void(std::string_view msg)> log_info;
};

// Computes the user details: admin membership, shell, then the login shell's environment
// ("-i" first, then without it, then only the service's own PATH).
UserDetails GetUserDetails(EnvReportSlot& slot, const UserDetailsDeps& deps);

// Reads the current user's home and group list and the login shell from the password database.
base::Status ReadAccount(UserDetailsDeps* deps);

// Sets DOCKER_CONFIG of this process to `dir` when `dir` is absolute, creating the directory
// first; when it cannot be created the variable is set empty (and the error returned for the
// caller to log). An empty or relative value changes nothing.
base::Status SetDockerConfigEnv(const std::string& dir);

// Applies PATH, SSH_AUTH_SOCK and DOCKER_CONFIG of `d` to this process's environment.
// Errors of setenv are returned; a DOCKER_CONFIG that cannot be used is reported through
// `docker_config_error` (may be null) and does not fail the call.
base::Status ApplyToProcess(const UserDetails& d, base::Status* docker_config_error);

}  // namespace vodu::userenv

#endif  // TAMS_VODU_USERENV_USERENV_H_
