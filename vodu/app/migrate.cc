#include "vodu/app/migrate.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "vodu/coredir/coredir.h"
#include "vodu/vmconfig/vmstate.h"

namespace vodu::app {
namespace {

// Whether `path` (not followed when it is a link) is the root of a mount: its device differs
// from its parent's, or it is its parent (a bind mount of a directory onto itself).
base::Result<bool> IsMountpoint(const std::string& path) {
  struct stat self {
  }, parent{};
  if (lstat(path.c_str(), &self) != 0) return base::Error::FromErrno(errno, "stat " + path);
  if (!S_ISDIR(self.st_mode)) return false;
  std::string up = path + "/..";
  if (stat(up.c_str(), &parent) != 0) return base::Error::FromErrno(errno, "stat " + up);
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

}  // namespace

base::Status MigrateStateV1ToV2(const std::string& linux_dir, const std::string& mountpoint) {
  base::LogInfo("migrating state", {{"from", "1"}, {"to", "2"}});
  struct stat st {};
  if (lstat(linux_dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Error::FromErrno(errno, "stat " + linux_dir);
  }
  TAMS_ASSIGN_OR_RETURN(bool mounted, IsMountpoint(linux_dir));
  if (mounted && umount2(linux_dir.c_str(), MNT_FORCE) != 0) {
    return base::Error::FromErrno(errno, "unmount " + linux_dir).Wrap("unmount nfs");
  }
  // Never recursive: a folder with files in it is the user's, not ours to delete.
  int rc = S_ISDIR(st.st_mode) ? rmdir(linux_dir.c_str()) : unlink(linux_dir.c_str());
  if (rc != 0) {
    int err = errno;
    if (err == EACCES || err == EPERM || err == ENOTEMPTY || err == EEXIST || err == EBUSY) {
      base::LogWarn(
          "keeping old Linux folder",
          {{"path", linux_dir}, {"error", base::Error::FromErrno(err, "remove").message()}});
      return base::Ok();
    }
    return base::Error::FromErrno(err, "remove " + linux_dir);
  }
  if (symlink(mountpoint.c_str(), linux_dir.c_str()) != 0) {
    return base::Error::FromErrno(errno, "symlink " + linux_dir + " -> " + mountpoint);
  }
  return base::Ok();
}

base::Status MigrateState() {
  TAMS_ASSIGN_OR_RETURN(std::shared_ptr<const vmconfig::VoduState> old, vmconfig::GetState());
  base::LogDebug("old state", {{"version", std::to_string(old->Version)}, {"arch", old->Arch}});
  return vmconfig::UpdateState([](vmconfig::VoduState& s) -> base::Status {
    if (s.Version == 1) {
      TAMS_ASSIGN_OR_RETURN(const std::string home, coredir::HomeDir());
      TAMS_ASSIGN_OR_RETURN(const std::string nfs, coredir::NfsMountpoint());
      TAMS_RETURN_IF_ERROR(MigrateStateV1ToV2(home + "/Linux", nfs));
    }
    s.Version = vmconfig::kCurrentStateVersion;
    s.Arch = "amd64";
    return base::Ok();
  });
}

}  // namespace vodu::app
