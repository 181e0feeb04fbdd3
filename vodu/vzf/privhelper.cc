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

}  // namespace vodu::vzf
