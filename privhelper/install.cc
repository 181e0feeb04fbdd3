// The `install` command that pkexec runs: the administrator's approval installs the helper.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "privhelper/embedded.h"
#include "privhelper/routes.h"
#include "privhelper/tracker.h"
#include "vodu/ids/ids.h"

namespace privhelper {
namespace {

constexpr char kClientGroup[] = "tamsider";

// The user pkexec ran the install for: the administrator's approval is for that user.
std::optional<uid_t> InstallingUser() {
  const char* uid = std::getenv("PKEXEC_UID");
  if (uid == nullptr) return std::nullopt;
  std::optional<int32_t> v = ParseProcessId(uid);
  if (!v || *v <= 0) return std::nullopt;
  return static_cast<uid_t>(*v);
}

// One POSIX access ACL entry as the kernel's xattr form holds it (little-endian).
void PutAclEntry(std::string& out, uint16_t tag, uint16_t perm, uint32_t id) {
  for (int i = 0; i < 2; ++i) out += static_cast<char>((tag >> (8 * i)) & 0xff);
  for (int i = 0; i < 2; ++i) out += static_cast<char>((perm >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((id >> (8 * i)) & 0xff);
}

// Group membership counts from the user's next login; the user's processes of this session
// (the service that asked for the install) reach the socket through an ACL entry for their uid
// until the socket is made anew at the next boot, when the membership holds.
base::Status GrantSocketAccess(const std::string& socket, uid_t uid) {
  constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
  constexpr uint32_t kUndefined = 0xffffffff;
  struct stat st;
  if (::lstat(socket.c_str(), &st) != 0) return base::Error::FromErrno(errno, "stat " + socket);
  if (!S_ISSOCK(st.st_mode)) {
    return base::Error(base::ErrorKind::kFailedPrecondition, socket + " is not a socket");
  }
  std::string acl;
  for (int i = 0; i < 4; ++i) acl += static_cast<char>(i == 0 ? 2 : 0);  // version 2
  PutAclEntry(acl, kUserObj, (st.st_mode >> 6) & 7, kUndefined);
  PutAclEntry(acl, kUser, 6, uid);
  PutAclEntry(acl, kGroupObj, (st.st_mode >> 3) & 7, kUndefined);
  PutAclEntry(acl, kMask, 6 | ((st.st_mode >> 3) & 7), kUndefined);
  PutAclEntry(acl, kOther, st.st_mode & 7, kUndefined);
  if (::lsetxattr(socket.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    return base::Error::FromErrno(errno, "grant access to " + socket);
  }
  return base::Ok();
}

base::Status Install(const InstallPaths& paths) {
  if (::geteuid() != 0)
    return base::Error(base::ErrorKind::kPermissionDenied, "install: must run as root");
  TAMS_ASSIGN_OR_RETURN(std::string self, GetSelfPath());
  // What is installed is what was checked: the bytes of the running file, read once.
  TAMS_ASSIGN_OR_RETURN(std::string bytes, ReadFile("/proc/self/exe"));
  base::Result<std::string> sig = ReadFile(self + ".sig", 4096);
  base::Result<std::string> key = ElfSectionBytes(bytes, kKeySection);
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
  // The user the administrator approved joins the clients' group.
  if (std::optional<uid_t> uid = InstallingUser()) {
    const passwd* pw = ::getpwuid(*uid);
    if (pw == nullptr) {
      return base::Error(base::ErrorKind::kNotFound,
                         "install: no user with uid " + std::to_string(*uid));
    }
    const std::string name = pw->pw_name;
    TAMS_ASSIGN_OR_RETURN(int st, RunAndWait({paths.usermod, "-a", "-G", kClientGroup, name}));
    if (st != 0) {
      return base::Error(base::ErrorKind::kFailedPrecondition,
                         "install: adding " + name + " to group " + kClientGroup + " failed");
    }
    HelperLog("user " + name + " joined group " + kClientGroup);
    if (base::Status g = GrantSocketAccess(paths.socket, *uid); !g) {
      HelperLog("socket access for this session: " + g.error().message());
    }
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
