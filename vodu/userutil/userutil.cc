/*
 * Returns a copy of the shell from the password entry, because pw_shell points into a local
 * buffer; a failed lookup or a null shell gives an empty string.
 */
#include "vodu/userutil/userutil.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace vodu::userutil {

base::Result<std::string> GetShell() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;  // glibc reports no limit; entries are small
  std::vector<char> buf(static_cast<size_t>(size));
  struct passwd pw;
  struct passwd* res = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr ||
      res->pw_shell == nullptr) {
    return std::string();
  }
  return std::string(res->pw_shell);
}

}  // namespace vodu::userutil
