// The `install` command that pkexec runs: the administrator's approval installs the helper.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "privhelper/embedded.h"
#include "privhelper/routes.h"
#include "privhelper/tracker.h"

namespace privhelper {
namespace {

constexpr char kClientGroup[] = "tamsider";

base::Status Install(const InstallPaths& paths) {
  if (::geteuid() != 0)
    return base::Error(base::ErrorKind::kPermissionDenied, "install: must run as root");
  TAMS_ASSIGN_OR_RETURN(std::string self, GetSelfPath());
  // What is installed is what was checked: the bytes of the running file, read once.
  TAMS_ASSIGN_OR_RETURN(std::string bytes, ReadFile("/proc/self/exe"));
  base::Result<std::string> sig = ReadFile(self + ".sig", 4096);
  base::Result<std::string> key = ElfSection(bytes, kKeySection);
  base::Result<std::string> info_text = ElfSection(bytes, kInfoSection);
  base::Result<InfoPlist> info =
      info_text ? DecodeInfoPlist(*info_text) : base::Result<InfoPlist>(info_text.error());
  if (!sig || !key || !VerifySignature(bytes, *sig, *key) || !info ||
      info->bundle_identifier != vodu::ids::kPrivHelperLabel) {
    return base::Error(wire::kErrBadSignature);
  }
  TAMS_ASSIGN_OR_RETURN(std::string units, ElfSection(bytes, kUnitSection));
  size_t nul = units.find('\0');
  if (nul == std::string::npos || paths.units.size() != 2) {
    return base::Error(base::ErrorKind::kInvalidArgument, "install: embedded units incomplete");
  }
  // The socket's group: the installed service and application run with it.
  if (::getgrnam(kClientGroup) == nullptr) {
    TAMS_ASSIGN_OR_RETURN(int st, RunAndWait({"/usr/sbin/groupadd", "--system", kClientGroup}));
    if (st != 0)
      return base::Error(base::ErrorKind::kFailedPrecondition, "install: groupadd failed");
  }
  std::string dir = paths.executable.substr(0, paths.executable.rfind('/'));
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
  }
  TAMS_RETURN_IF_ERROR(ReplaceFile(paths.executable, bytes, 0755));
  TAMS_RETURN_IF_ERROR(ReplaceFile(paths.units[0], units.substr(0, nul), 0644));
  TAMS_RETURN_IF_ERROR(ReplaceFile(paths.units[1], units.substr(nul + 1), 0644));
  TAMS_ASSIGN_OR_RETURN(int reload, RunAndWait({paths.systemctl, "daemon-reload"}));
  (void)reload;
  std::string socket = paths.units[0].substr(paths.units[0].rfind('/') + 1);
  TAMS_ASSIGN_OR_RETURN(int enable, RunAndWait({paths.systemctl, "enable", "--now", socket}));
  if (enable != 0) {
    return base::Error(base::ErrorKind::kFailedPrecondition,
                       "install: systemctl enable exited with status " + std::to_string(enable));
  }
  return base::Ok();
}

}  // namespace

int InstallFromCommandLine(const InstallPaths& paths) {
  base::Status st = Install(paths);
  if (!st) {
    HelperLog("install failed: " + st.error().message());
    return 1;
  }
  HelperLog("installed");
  return 0;
}

}  // namespace privhelper
