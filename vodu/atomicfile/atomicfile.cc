/*
 * Replaces a file by way of a temporary sibling. WriteFile settles the real target, builds the
 * temporary name from Dirname and Basename, and then writes, sets the mode, syncs, closes and
 * renames. The order matters: the rename makes the data visible under the target's name, so
 * whatever can fail on the data comes before it.
 */
#include "vodu/atomicfile/atomicfile.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace vodu::atomicfile {
namespace {

// The result can always be opened as a directory name: "x" gives "." and "/x" gives "/", not an
// empty string.
std::string Dirname(const std::string& p) {
  std::string::size_type slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string Basename(const std::string& p) {
  std::string::size_type slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

base::Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string target = path;
  struct stat lst;
  // A rename onto the link's own path would replace the link, so the path it leads to becomes the
  // target.
  if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) target = resolved;
  }
  std::string dir = Dirname(target);
  // A rename cannot cross file systems, hence the target's own directory. mkostemp fills in the
  // X's in place, so later messages and unlink calls use the real name.
  std::string tmp = dir + "/." + Basename(target) + ".tmp-XXXXXX";
  base::UniqueFd fd(mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return base::Error::FromErrno(errno, "create temp file in " + dir);
  // The caller passes errno in as an argument, because closing and unlinking here may overwrite
  // it.
  auto fail = [&](const char* what, int err) -> base::Status {
    fd.reset();
    ::unlink(tmp.c_str());
    return base::Error::FromErrno(err, std::string(what) + " " + tmp);
  };
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // A write may take only part of the data; the loop goes on from where it stopped.
    p += n;
    left -= size_t(n);
  }
  // Unlike a creation mode, fchmod is not cut by the umask. It comes before fsync so that the sync
  // covers the mode too.
  if (fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  if (fsync(fd.get()) != 0) return fail("sync", errno);
  // Some file systems report a failed write only at close, so the result is checked before the
  // rename.
  if (int err = fd.close_checked(); err != 0) {
    ::unlink(tmp.c_str());
    return base::Error::FromErrno(err, "close " + tmp);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Error::FromErrno(err, "rename " + tmp);
  }
  // The rename is durable only once the directory entry is on disk.
  base::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.valid()) fsync(dfd.get());
  return base::Ok();
}

}  // namespace vodu::atomicfile
