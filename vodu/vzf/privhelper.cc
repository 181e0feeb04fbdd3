/*
 * Forwards privileged-helper requests to the C bridge. String arguments cross as C strings held by
 * CStr locals, which last until the function returns and so outlive the call. Where the bridge
 * returns a record, ErrFromC turns its err member into the caller's base::Status.
 */
#include "vodu/vzf/privhelper.h"

#include "vodu/vzf/bridge/bridge.h"
#include "vodu/vzf/cstr.h"

namespace vodu::vzf {

void SwextPrivhelperSetInstallReason(const std::string& reason) {
  CStr r(reason);
  swext_privhelper_set_install_reason(r.get());
}

base::Status SwextPrivhelperSymlink(const std::string& src, const std::string& dest) {
  CStr s(src), d(dest);
  return ErrFromC(swext_privhelper_symlink(s.get(), d.get()).err);
}

base::Status SwextPrivhelperUninstall() { return ErrFromC(swext_privhelper_uninstall().err); }

base::Status SwextPrivhelperMountNfs(uint16_t port, const std::string& dir, bool hide) {
  CStr d(dir);
  return ErrFromC(swext_privhelper_mount_nfs(port, d.get(), hide).err);
}

base::Status SwextPrivhelperUnmountNfs(const std::string& dir) {
  CStr d(dir);
  return ErrFromC(swext_privhelper_unmount_nfs(d.get()).err);
}

}  // namespace vodu::vzf
