// File: vodu/hostsetup/hostsetup.h
//
// Host setup: what makes the system usable from the user's own terminal. It links the
// command-line tools into a directory on the user's PATH (or into the service's own tool
// directory), adds one line to the shell profile when nothing of the system is on the PATH,
// links the Docker CLI plug-ins, writes a README into the data directory and lists the links
// that only an administrator can make. Beside it: the Docker context that points the docker
// command line at the guest's engine, and the clean-up that points it back when the data image
// is deleted.
//
//   HostSetupDeps deps = HostSetupDeps::ForService();      // the service's paths and helpers
//   std::shared_ptr<vmcontrol::HostSetup> setup = NewHostSetup(std::move(deps));
//   TAMS_ASSIGN_OR_RETURN(nlohmann::json info, setup->DoHostSetup(user));
//   TAMS_RETURN_IF_ERROR(setup->CompleteSetupCli(info));  // without the application
//
// Contract:
// - `DoHostSetup` runs to completion at most once per object; a later call returns an empty
//   record. A failed run may be repeated. An exception inside becomes the error "panic: <what>".
// - Only tools that the installation has are linked; links of ours that lead into the
//   installation but to nothing (a tool an earlier installation shipped) are removed from
//   ~/.tamsider/bin, the user's own bin directory and the Docker plug-in folder. A plug-in is
//   linked only when it answers docker's plug-in metadata call.
// - No file of the user is deleted: a link path holding a regular file, a directory, or a
//   symbolic link to a live file of another installation is left alone with a warning. Only a
//   dangling link, or one that already leads to the same file, is replaced (atomically).
// - The shell profile is written atomically on its resolved target (a symlinked dotfile stays
//   a symlink) and keeps its mode.
// - The system Docker socket link is asked for only when nothing stands at its path or a
//   stale link of ours does: a Docker daemon of the host may own that path.
//
// Thread safety: DoHostSetup and CompleteSetupCli are serialised by the caller (the control
// server); SetupDockerContext and DoUninstallCleanup may run at any time.
#ifndef TAMS_VODU_HOSTSETUP_HOSTSETUP_H_
#define TAMS_VODU_HOSTSETUP_HOSTSETUP_H_

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "vodu/hostsetup/deps.h"
#include "vodu/userenv/userenv.h"
#include "vodu/vmcontrol/hostsetup.h"

namespace vodu::hostsetup {

// The administrator-access and data pages the texts point at.
inline constexpr char kAdminDocsUrl[] = "https://docs.tamsider.dev/admin-access";
inline constexpr char kDataDocsUrl[] = "https://docs.tamsider.dev/data";

// The tools linked from the executable directory, in order.
inline const std::vector<std::string>& BinCommands() {
  static const std::vector<std::string> v{"tamsctl", "tams"};
  return v;
}
inline const std::vector<std::string>& XbinCommands() {
  static const std::vector<std::string> v{"docker", "docker-compose",
                                          "docker-credential-secretservice", "kubectl"};
  return v;
}
inline const std::vector<std::string>& DockerPlugins() {
  static const std::vector<std::string> v{"docker-buildx", "docker-compose"};
  return v;
}

std::shared_ptr<vmcontrol::HostSetup> NewHostSetup(HostSetupDeps deps);

// ---- The steps, exposed for tests ----

struct PathInfo {
  std::string Dir;
  bool RequiresRoot = false;
};

// `bin` then `.local/bin` in the home directory when it exists and is a PATH entry exactly;
// else "/usr/local/bin" (requiring root) for an administrator; else none.
std::optional<PathInfo> FindTargetCmdPath(const userenv::UserDetails& user,
                                          const std::vector<std::string>& path_entries,
                                          const std::string& admin_bin_dir = "/usr/local/bin");

// The path must exist, not be a directory ("is a directory") and have an execute bit.
base::Status FindExecutable(const std::string& path);
// PATH search as the shell does it: "find <name>: <cause>", "ErrDot: <path>", "ErrNotFound: <name>".
base::Result<std::string> ExecLookPath(const std::string& path_env, const std::string& name);
// ExecLookPath with links resolved: "is in app: <path>" for a tool inside an application
// bundle or inside `own_dir` (ours), "target doesn't exist: <path>" for a dangling one.
base::Result<std::string> LookPathXbinRelink(const std::string& path_env, const std::string& name,
                                             const std::string& own_dir);
// Makes `link` a symbolic link to `target` unless it already is one; see the contract above for
// what is never replaced (a warning, and success). In a directory of the system's own
// (`own_dir` true: ~/.tamsider/bin) every symbolic link is replaced.
base::Status SymlinkIfNotExists(const std::string& target, const std::string& link,
                                bool own_dir = false);

// The Docker context "tamsider" on the service's docker.sock, created or updated, then used;
// nothing when docker.set_context is off. The docker tool's first error is returned.
base::Status SetupDockerContext(const HostSetupDeps& deps);
// Points the docker command line back at its "default" context (the data image was deleted).
base::Status DoUninstallCleanup(const HostSetupDeps& deps);

// The text of README.txt in the data directory.
std::string DataReadme();

}  // namespace vodu::hostsetup

#endif  // TAMS_VODU_HOSTSETUP_HOSTSETUP_H_
