/*
 * Works out where the application's files live and answers two questions about the user's machine.
 * The rules are functions of their arguments alone (ComputeLocations, IsAdminOf, UsedRecently);
 * their callers collect the inputs from the environment, the user and group databases and the file
 * system. Each caller keeps its first answer in a function-local static, so a later change of HOME
 * or of group membership goes unseen until the next start. dockerDesktopUsedRecently takes the
 * home directory from locations().
 */
#include "app/shell/paths/paths.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "vodu/conf/conf.h"

namespace app::shell::paths {

Locations ComputeLocations(const std::string& bundle, const std::string& home,
                           const std::string& vodu_exe_override) {
  Locations l;
  l.bundle = bundle;
  // The override replaces this one path; the other executables still come from the bundle.
  l.voduExe = vodu_exe_override.empty() ? bundle + "/vodu" : vodu_exe_override;
  l.cliShortExe = bundle + "/bin/tams";
  l.cliExe = bundle + "/bin/tamsctl";
  l.dockerExe = bundle + "/xbin/docker";
  l.dockerComposeExe = bundle + "/xbin/docker-compose";
  l.kubectlExe = bundle + "/xbin/kubectl";
  l.homeDir = home;
  l.mountDir = home + "/Tamsider";
  l.mountDockerDir = l.mountDir + "/docker";
  l.mountVolumesDir = l.mountDockerDir + "/volumes";
  l.mountImagesDir = l.mountDockerDir + "/images";
  l.appDir = home + "/.tamsider";
  l.configDir = l.appDir + "/config";
  l.runDir = l.appDir + "/run";
  l.logDir = l.appDir + "/log";
  l.dataDir = l.appDir + "/data";
  l.dockerConfigFile = l.configDir + "/docker.json";
  l.dockerSocket = l.runDir + "/docker.sock";
  l.vmControlSocket = l.runDir + "/vmcontrol.sock";
  l.divaDodSocket = l.runDir + "/divadod.sock";
  l.voduLogFile = l.logDir + "/vodu.log";
  l.guiLogFile = l.logDir + "/gui.log";
  l.installIdFile = l.appDir + "/.installid";
  l.voduExitFile = l.logDir + "/vodu.exit";
  return l;
}

namespace {

std::string Home() {
  if (const char* h = getenv("HOME"); h && *h) {
    // Trailing slashes are trimmed so that the joined paths get no double slash: "/home/u//"
    // becomes "/home/u". A lone "/" is kept.
    std::string s = h;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // A missing entry also returns 0 but leaves found null, so both are tested. pw_dir points into
  // buf, and the returned string copies it before buf goes away.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

Locations Compute() {
  base::Result<std::string> dir = vodu::conf::ExecutableDir();
  std::string bundle = ".";
  if (dir) {
    bundle = *dir;
  } else {
    fprintf(stderr, "cannot find the installation: %s\n", dir.error().message().c_str());
  }
  const char* exe = getenv("TAMS_VODU_EXE");
  // getenv gives null for an unset variable, which a std::string cannot be built from; the empty
  // string means the same to ComputeLocations.
  return ComputeLocations(bundle, Home(), exe ? exe : "");
}

}  // namespace

const Locations& locations() {
  static const Locations l = Compute();
  return l;
}

bool IsAdminOf(const std::vector<gid_t>& groups, std::optional<gid_t> admin_gid) {
  if (!admin_gid) return false;
  for (gid_t g : groups) {
    if (g == *admin_gid) return true;
  }
  return false;
}

std::optional<std::vector<gid_t>> SupplementaryGroups() {
  // The count can grow between the two calls (a new login's groups do not, but be safe).
  for (int tries = 0; tries < 4; ++tries) {
    // A size of 0 asks for the count without writing any ids.
    int n = getgroups(0, nullptr);
    if (n < 0) return std::nullopt;
    // The extra slot keeps the size above 0 for a process without groups; a size of 0 would ask
    // for the count again. It also leaves room for one added group.
    std::vector<gid_t> g(static_cast<size_t>(n) + 1);
    int got = getgroups(static_cast<int>(g.size()), g.data());
    if (got >= 0) {
      g.resize(static_cast<size_t>(got));
      return g;
    }
    // EINVAL means the list outgrew the buffer, so the count is taken afresh, up to four rounds in
    // all; other errors end the search.
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

bool isAdmin() {
  static const bool admin = [] {
    std::optional<gid_t> sudo;
    struct group gr;
    struct group* found = nullptr;
    std::vector<char> buf(1 << 16);
    // If the group does not exist or its entry does not fit the buffer, sudo stays unset and the
    // answer is false.
    if (getgrnam_r("sudo", &gr, buf.data(), buf.size(), &found) == 0 && found) {
      sudo = found->gr_gid;
    }
    std::optional<std::vector<gid_t>> groups = SupplementaryGroups();
    if (!groups) return false;
    // getgroups need not include the effective group, so it is added by hand.
    groups->push_back(getegid());
    return IsAdminOf(*groups, sudo);
  }();
  return admin;
}

bool UsedRecently(std::optional<std::chrono::system_clock::time_point> last_used,
                  std::chrono::system_clock::time_point now) {
  if (!last_used) return false;
  auto d = now - *last_used;
  // A last use in the future, as after the clock was set back, is measured by its distance: 10
  // days ahead counts as recent, 40 days ahead does not.
  if (d < d.zero()) d = -d;
  return d < std::chrono::seconds(2592000);
}

bool dockerDesktopUsedRecently() {
  static const bool recent = [] {
    struct stat st;
    // Without the installation directory the answer is false, even if old state remains in the
    // home directory.
    if (stat("/opt/docker-desktop", &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::optional<std::chrono::system_clock::time_point> last;
    std::string state = locations().homeDir + "/.docker/desktop";
    // If this stat fails, last stays empty and UsedRecently answers false.
    if (stat(state.c_str(), &st) == 0) {
      // The cast is needed because the clock's tick may be coarser than the nanoseconds of the
      // file time.
      last = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    }
    return UsedRecently(last, std::chrono::system_clock::now());
  }();
  return recent;
}

}  // namespace app::shell::paths
