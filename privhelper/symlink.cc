// The symlink route: one link at the Docker socket's place or in the command folder.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <string>

#include "base/fd.h"
#include "privhelper/routes.h"
#include "privhelper/tracker.h"

namespace privhelper {
namespace {

base::Error NotAllowed() { return base::Error(wire::kErrPathNotAllowed); }

// Opens a directory by a path in which no component is a symbolic link.
base::Result<base::UniqueFd> OpenDirNoSymlinks(int dirfd, const std::string& path) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
  if (fd < 0) return base::Error::FromErrno(errno, "open " + path);
  return base::UniqueFd(static_cast<int>(fd));
}

// Opens `path` (absolute, no symbolic link in it), making missing directories (mode 0755).
base::Result<base::UniqueFd> OpenOrMakeDir(const std::string& path) {
  TAMS_ASSIGN_OR_RETURN(base::UniqueFd dir, OpenDirNoSymlinks(AT_FDCWD, "/"));
  size_t start = 1;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    std::string comp =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    start = slash == std::string::npos ? path.size() : slash + 1;
    if (comp.empty()) continue;
    base::Result<base::UniqueFd> next = OpenDirNoSymlinks(dir.get(), comp);
    if (!next && next.error().sys_errno() == ENOENT) {
      if (::mkdirat(dir.get(), comp.c_str(), 0755) != 0 && errno != EEXIST) {
        return base::Error::FromErrno(errno, "make directory " + path);
      }
      next = OpenDirNoSymlinks(dir.get(), comp);
    }
    if (!next) return std::move(next).error();
    dir = std::move(*next);
  }
  return dir;
}

bool NameAllowed(const std::string& name, const std::vector<std::string>& names) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return false;
  }
  for (const std::string& n : names) {
    if (!n.empty() && n.back() == '*') {
      std::string prefix = n.substr(0, n.size() - 1);
      if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) return true;
    } else if (name == n) {
      return true;
    }
  }
  return false;
}

std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return "";
  return buf;
}

bool Inside(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

// A socket path of the caller: an existing socket the caller owns, or a free name in a
// directory that the caller owns and nobody else may write.
bool CallersSocket(const std::string& path, uid_t uid) {
  if (path.empty() || path[0] != '/') return false;
  struct stat st;
  std::string real = RealPath(path);
  if (!real.empty()) {
    return ::stat(real.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == uid;
  }
  size_t slash = path.rfind('/');
  std::string dir = RealPath(slash == 0 ? "/" : path.substr(0, slash));
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 022) == 0 && uid != 0;
}

std::string ReadLinkAt(int dirfd, const std::string& name) {
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(dirfd, name.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

base::Status Link(const wire::SymlinkRequest& req, const Caller& caller,
                  const SymlinkPolicy& policy) {
  const bool docker = req.dest == policy.docker_dest;
  std::string dir_path, name;
  if (docker) {
    size_t slash = req.dest.rfind('/');
    // The Docker socket's folder may be reached through a system link (/var/run -> /run).
    dir_path = RealPath(req.dest.substr(0, slash));
    name = req.dest.substr(slash + 1);
    if (dir_path.empty()) return NotAllowed();
    if (!CallersSocket(req.src, caller.uid)) return NotAllowed();
  } else {
    const std::string prefix = policy.bin_dir + "/";
    if (req.dest.compare(0, prefix.size(), prefix) != 0) return NotAllowed();
    if (req.dest.find("..") != std::string::npos) return NotAllowed();
    name = req.dest.substr(prefix.size());
    if (!NameAllowed(name, policy.names)) return NotAllowed();
    dir_path = policy.bin_dir;
    std::string real_src = req.src.empty() || req.src[0] != '/' ? "" : RealPath(req.src);
    if (!Inside(real_src, policy.install_dir)) return NotAllowed();
  }

  base::Result<base::UniqueFd> dir =
      docker ? OpenDirNoSymlinks(AT_FDCWD, dir_path) : OpenOrMakeDir(dir_path);
  if (!dir) {
    if (dir.error().sys_errno() == ELOOP) return NotAllowed();
    return std::move(dir).error().Wrap("make parent directory");
  }

  struct stat st;
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      std::string target = ReadLinkAt(dir->get(), name);
      if (target == req.src) return base::Ok();  // already in place
      // Only our own links are replaced: into the application, or to the caller's socket
      // (or a stale one whose socket is gone).
      bool ours =
          docker ? (!target.empty() && target[0] == '/' &&
                    (RealPath(target).empty() || CallersSocket(target, caller.uid)))
                 : target.compare(0, policy.install_dir.size() + 1, policy.install_dir + "/") == 0;
      if (!ours) {
        return docker ? base::Error(wire::kErrExistingSocketLink) : NotAllowed();
      }
    } else if (S_ISSOCK(st.st_mode) || docker) {
      return base::Error(wire::kErrExistingSocketLink);
    } else if (!S_ISREG(st.st_mode)) {
      return NotAllowed();  // never a directory or a device
    }
  } else if (errno != ENOENT) {
    return base::Error::FromErrno(errno, "look at " + req.dest);
  }

  // A new link under a temporary name renamed over the old entry: the name never vanishes and
  // two requests for one name cannot make each other fail.
  std::random_device rd;
  std::string tmp = "." + name + ".tamsider-" + std::to_string(rd()) + std::to_string(rd());
  if (::symlinkat(req.src.c_str(), dir->get(), tmp.c_str()) != 0) {
    return base::Error::FromErrno(errno, "create link " + req.dest);
  }
  if (::renameat(dir->get(), tmp.c_str(), dir->get(), name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir->get(), tmp.c_str(), 0);
    return base::Error::FromErrno(err, "create link " + req.dest);
  }
  return base::Ok();
}

}  // namespace

base::Status HandleSymlink(const wire::SymlinkRequest& req, const Caller& caller,
                           const SymlinkPolicy& policy) {
  HelperLog("symlink: " + req.src + " -> " + req.dest);
  return Link(req, caller, policy);
}

}  // namespace privhelper
