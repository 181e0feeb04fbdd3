#include "vodu/syssetup/syssetup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "vodu/conf/conf.h"
#include "vodu/coredir/coredir.h"

namespace vodu::syssetup {

bool IsSshConfigWritable() {
  // A ~/.ssh that cannot be made a directory holds no writable config.
  base::Result<std::string> ssh = conf::UserSshDir();
  if (!ssh) return false;
  const std::string& dir = *ssh;
  if (base::UniqueFd(::open((dir + "/config").c_str(), O_WRONLY | O_CLOEXEC)).valid()) {
    return true;
  }
  if (errno == EACCES || errno == EPERM) return false;
  if (errno == ENOENT) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return false;
    return (st.st_mode & 0222) != 0;
  }
  return false;
}

std::string MakeHomeRelative(const std::string& path) {
  // Without a home directory there is nothing to shorten.
  std::string home = coredir::HomeDir().value_or("");
  size_t at = home.empty() ? std::string::npos : path.find(home);
  if (at == std::string::npos) return path;
  return path.substr(0, at) + "~" + path.substr(at + home.size());
}

}  // namespace vodu::syssetup
