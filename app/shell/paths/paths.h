// File: app/shell/paths/paths.h
//
// The application's fixed locations: the executables of its installation (the "bundle": the
// directory of the running `tamsider`, symbolic links resolved), the per-user paths under
// ~/.tamsider that the service owns, the folder ~/Tamsider on which the guest's files are
// mounted, two fixed identifiers, and two probes of the user's machine.
//
//   const paths::Locations& loc = paths::locations();
//   runProcess(loc.voduExe, {"spawn-daemon"}, {});
//   JsonRPCClient vm(loc.vmControlSocket);
//
// Contract:
// - Every value is computed once per process, on first use (thread-safe), and never changes;
//   moving the installation while the application runs changes nothing.
// - Nothing here creates a file or directory: the service makes them.
// - `voduExe` is $TAMS_VODU_EXE when set and not empty (as for the command-line tool), else
//   "vodu" in the bundle.
// - `homeDir` is $HOME when not empty, else the password database's home of the real user.
//
// Thread safety: every function may be called from any thread.
#ifndef TAMS_APP_SHELL_PATHS_PATHS_H_
#define TAMS_APP_SHELL_PATHS_PATHS_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace app::shell::paths {

struct Locations {
  // The installation.
  std::string bundle;
  std::string voduExe;
  std::string cliShortExe;       // bin/tams
  std::string cliExe;            // bin/tamsctl
  std::string dockerExe;         // xbin/docker
  std::string dockerComposeExe;  // xbin/docker-compose
  std::string kubectlExe;        // xbin/kubectl
  // The user's.
  std::string homeDir;
  std::string mountDir;  // ~/Tamsider
  std::string mountDockerDir;
  std::string mountVolumesDir;
  std::string mountImagesDir;
  std::string appDir;  // ~/.tamsider
  std::string configDir;
  std::string runDir;
  std::string logDir;
  std::string dataDir;
  std::string dockerConfigFile;
  std::string dockerSocket;
  std::string vmControlSocket;
  std::string divaDodSocket;
  std::string voduLogFile;
  std::string guiLogFile;
  std::string installIdFile;
  // The service's exit record (the last thing the service writes when it ends after its
  // clean-ups): {"pid":N,"status":S}.
  std::string voduExitFile;
};

// The locations for an installation directory, a home directory and the $TAMS_VODU_EXE value
// (empty: unset). Pure: locations() is this applied to the running process, once.
Locations ComputeLocations(const std::string& bundle, const std::string& home,
                           const std::string& vodu_exe_override);

// The process's locations. When the bundle cannot be found (no /proc), its paths are relative
// to "." and a log line says so.
const Locations& locations();

// The machine manager's record id of the built-in Docker machine.
inline constexpr char dockerMachineId[] = "01GQQVF6C60000000000DOCKER";
// The cluster's own API service: kind service, namespace "default", name "kubernetes".
inline constexpr char k8sApiServiceKind[] = "service";
inline constexpr char k8sApiServiceNamespace[] = "default";
inline constexpr char k8sApiServiceName[] = "kubernetes";

// Whether the user belongs to the administrators group (on Linux: the group "sudo"), over the
// process's supplementary groups and its effective group. Computed once.
bool isAdmin();
// The rule behind it: whether `admin_gid` is among `groups` (no group: false).
bool IsAdminOf(const std::vector<gid_t>& groups, std::optional<gid_t> admin_gid);
// The process's supplementary group ids, however many (the buffer is sized by the kernel's own
// count); std::nullopt when getgroups fails.
std::optional<std::vector<gid_t>> SupplementaryGroups();

// Whether Docker Desktop is installed and was used within the last 30 days. Computed once.
// Docker Desktop for Linux is installed under /opt/docker-desktop and keeps the user's state in
// ~/.docker/desktop, which it writes while it runs: that directory's modification time is its
// last use.
bool dockerDesktopUsedRecently();
// The rule behind it: a last use less than 30 days (2,592,000 s) from `now`, either way.
bool UsedRecently(std::optional<std::chrono::system_clock::time_point> last_used,
                  std::chrono::system_clock::time_point now);

}  // namespace app::shell::paths

#endif  // TAMS_APP_SHELL_PATHS_PATHS_H_
