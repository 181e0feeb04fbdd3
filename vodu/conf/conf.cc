/*
 * Works out where the program keeps its files and where its own executable, bundle and assets lie.
 * The directory getters mostly add a name to a base from coredir and hand it to TryEnsure, so they
 * can fail on the file system as well as on the lookup. The functions built on ExecutableDir only
 * compose paths and create nothing. No result is cached: environment variables and the
 * configuration are consulted on each call that depends on them.
 */
#include "vodu/conf/conf.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "vodu/coredir/coredir.h"
#include "vodu/ids/ids.h"
#include "vodu/vmconfig/vmconfig.h"

namespace vodu::conf {
namespace {

constexpr uint64_t kMaxDiskMiB = 8388608;  // 8 TiB
constexpr char kHelperSuffix[] = "/Frameworks/Tamsider Helper.app/Contents/MacOS/Tamsider Helper";
constexpr char kMacOsSuffix[] = "/Contents/MacOS";

// EnsureDir with the text every directory getter's error carries.
base::Result<std::string> TryEnsure(const std::string& path, mode_t mode = coredir::kDirMode) {
  base::Result<std::string> r = coredir::EnsureDir(path, mode);
  if (!r) return r.error().Wrap("ensure directory");
  return r;
}

bool EndsWith(const std::string& s, std::string_view suffix) {
  // The length test must come first: for a shorter string the subtraction would wrap and compare
  // would throw.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix.data(), suffix.size()) == 0;
}

// A directory only this user may use: created 0700, never a symbolic link, owned by the
// effective user, without group or other permissions.
base::Status EnsurePrivateDir(const std::string& path) {
  // An existing entry is not an error yet; the checks below decide whether it will do.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Error::FromErrno(errno, "mkdir " + path);
  }
  struct stat st;
  // lstat does not follow links, so a link to a directory fails the directory test below.
  if (lstat(path.c_str(), &st) != 0) return base::Error::FromErrno(errno, "stat " + path);
  if (!S_ISDIR(st.st_mode)) {
    return base::MakeError(base::ErrorKind::kPermissionDenied, path, " is not a directory");
  }
  // Ownership is settled before the mode is touched, so another user's directory is refused and
  // not altered, even when running as root.
  if (st.st_uid != geteuid()) {
    return base::MakeError(base::ErrorKind::kPermissionDenied, path, " is owned by uid ", st.st_uid,
                           ", not by uid ", geteuid());
  }
  if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) {
    return base::Error::FromErrno(errno, "chmod " + path);
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> RunDir() {
  TAMS_ASSIGN_OR_RETURN(std::string app, coredir::AppDir());
  TAMS_ASSIGN_OR_RETURN(std::string dir, TryEnsure(app + "/run", 0700));
  struct stat st;
  // A run directory left over with wider permissions is narrowed, for example 0755 to 0700. This
  // is best effort: the path is returned even if stat or chmod fails.
  if (stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == geteuid()) {
    chmod(dir.c_str(), st.st_mode & 0700);
  }
  return dir;
}

base::Result<std::string> StatusDir() {
  // Going through RunDir means the parent is created and narrowed before the subdirectory is made.
  TAMS_ASSIGN_OR_RETURN(std::string run, RunDir());
  return TryEnsure(run + "/status");
}
base::Result<std::string> DockerSocket() {
  TAMS_ASSIGN_OR_RETURN(std::string run, RunDir());
  // Only the parent directory is ensured; the socket need not exist yet.
  return run + "/" + ids::kDockerSocket;
}
base::Result<std::string> LogDir() {
  TAMS_ASSIGN_OR_RETURN(std::string app, coredir::AppDir());
  return TryEnsure(app + "/log");
}
base::Result<std::string> DiagDir() {
  TAMS_ASSIGN_OR_RETURN(std::string app, coredir::AppDir());
  return TryEnsure(app + "/diag");
}
base::Result<std::string> ExtraSshDir() {
  TAMS_ASSIGN_OR_RETURN(std::string app, coredir::AppDir());
  return TryEnsure(app + "/ssh");
}
base::Result<std::string> UserAppBinDir() {
  TAMS_ASSIGN_OR_RETURN(std::string app, coredir::AppDir());
  return TryEnsure(app + "/bin");
}
base::Result<std::string> ShellInitDir() {
  TAMS_ASSIGN_OR_RETURN(std::string app, coredir::AppDir());
  return TryEnsure(app + "/shell");
}
base::Result<std::string> ConfigDir() {
  TAMS_ASSIGN_OR_RETURN(std::string app, coredir::AppDir());
  return TryEnsure(app + "/config");
}

base::Result<std::string> DataDir() {
  TAMS_ASSIGN_OR_RETURN(std::shared_ptr<const vmconfig::VmConfig> cfg, vmconfig::Get());
  // A configured directory is used as it stands, with nothing appended; an empty setting selects
  // "data" under the application directory.
  if (!cfg->DataDir.empty()) return TryEnsure(cfg->DataDir);
  TAMS_ASSIGN_OR_RETURN(std::string app, coredir::AppDir());
  return TryEnsure(app + "/data");
}

base::Result<std::string> KubeDir() {
  TAMS_ASSIGN_OR_RETURN(std::string home, coredir::HomeDir());
  return TryEnsure(home + "/.kube");
}

base::Result<std::string> UserSshDir() {
  // OpenSSH reads ~/.ssh/config of the password database's home, whatever $HOME says: the
  // alias's Include goes where ssh finds it.
  TAMS_ASSIGN_OR_RETURN(std::string home, coredir::PasswdHomeDir());
  return TryEnsure(home + "/.ssh", 0700);
}

base::Result<std::string> UserDockerDir() {
  const char* env = std::getenv("DOCKER_CONFIG");
  // An empty DOCKER_CONFIG counts as unset. A set one names the directory itself, so ".docker" is
  // not added.
  if (env != nullptr && env[0] != '\0') return TryEnsure(env);
  TAMS_ASSIGN_OR_RETURN(std::string home, coredir::HomeDir());
  return TryEnsure(home + "/.docker");
}

base::Result<std::string> DockerCliPluginsDir() {
  TAMS_ASSIGN_OR_RETURN(std::string docker, UserDockerDir());
  return TryEnsure(docker + "/cli-plugins");
}

base::Result<std::string> VoduLockFile() {
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR is taken as given and is neither created nor checked here.
  if (tmp != nullptr && tmp[0] != '\0') return std::string(tmp) + "/tamsider-vodu.lock";
  // /tmp is shared between users, so the fallback is a directory per user that must pass
  // EnsurePrivateDir. For uid 1000 the lock is /tmp/tamsider-1000/tamsider-vodu.lock.
  std::string dir = "/tmp/tamsider-" + std::to_string(geteuid());
  base::Status st = EnsurePrivateDir(dir);
  if (!st) return st.error().Wrap("lock file directory");
  return dir + "/tamsider-vodu.lock";
}

// Makes the path absolute, resolves its links and only then takes the directory, so a link to the
// executable kept elsewhere still leads to the place where the real file lies.
base::Result<std::string> ExecutableDirOf(const std::string& exe_path) {
  if (exe_path.empty()) {
    return base::Error(base::ErrorKind::kNotFound, "cannot find executable path")
        .Wrap("get exe path");
  }
  std::string path = exe_path;
  if (path[0] != '/') {
    if (path.rfind("./", 0) == 0) path.erase(0, 2);
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      return base::Error::FromErrno(errno, "read working directory").Wrap("get exe path");
    }
    path = std::string(cwd) + "/" + path;
  }
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) {
    return base::Error::FromErrno(errno, path).Wrap("resolve symlinks");
  }
  std::string r = resolved;
  // The helper sits in a bundle nested in the main one, and its directory is mapped to the main
  // one's: "X.app/Contents" plus this suffix becomes "X.app/Contents/MacOS". sizeof counts the
  // closing null, hence the - 1.
  if (EndsWith(r, kHelperSuffix)) {
    return r.substr(0, r.size() - (sizeof kHelperSuffix - 1)) + "/MacOS";
  }
  std::string::size_type slash = r.rfind('/');
  // For a file directly under the root, substr would give an empty string, so "/" is returned
  // instead.
  return slash == 0 ? std::string("/") : r.substr(0, slash);
}

base::Result<std::string> ExecutableDir() {
  std::vector<char> buf(PATH_MAX);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) {
    return base::Error(base::ErrorKind::kNotFound, "cannot find executable path")
        .Wrap("get exe path");
  }
  // readlink writes no terminating null, so the string is built from the returned length.
  std::string exe(buf.data(), size_t(n));
  // A running executable that was replaced on disk (an update) reads as "path (deleted)"; the
  // path still names the executable of this build's bundle.
  constexpr std::string_view kDeleted = " (deleted)";
  if (EndsWith(exe, kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return ExecutableDirOf(exe);
}

base::Result<std::string> FindAppBundle() {
  TAMS_ASSIGN_OR_RETURN(std::string dir, ExecutableDir());
  // "/A/X.app/Contents/MacOS" becomes "/A/X.app". An executable outside such a layout gets its own
  // directory back.
  if (EndsWith(dir, kMacOsSuffix)) dir.resize(dir.size() - (sizeof kMacOsSuffix - 1));
  return dir;
}

base::Result<std::string> FindAuxiliaryExe(const std::string& name) {
  TAMS_ASSIGN_OR_RETURN(std::string dir, ExecutableDir());
  // Cleaning lets the name climb out of the directory: "../Resources/x" from "/A/Contents/MacOS"
  // gives "/A/Contents/Resources/x". Whether the file exists is not checked.
  return CleanPath(dir + "/" + name);
}

base::Result<std::string> AssetsDir() {
  auto dir = ExecutableDir();
  if (!dir) return dir.error().Wrap("assets dir");
  return *dir + "/../Resources/assets/release/amd64";
}

base::Result<std::string> FindXbin(const std::string& name) {
  auto dir = ExecutableDir();
  if (!dir) return dir.error().Wrap("xbin dir");
  return *dir + "/xbin/" + name;
}

uint64_t DiskSizeFor(uint64_t blocks, uint64_t block_size) {
  // The product of two 64-bit numbers can exceed 64 bits but always fits in 128. The shift turns
  // bytes into MiB: 262144 blocks of 4096 bytes give 1024.
  unsigned __int128 total = static_cast<unsigned __int128>(blocks) * block_size;
  unsigned __int128 mib = total >> 20;
  // The cap is applied before narrowing, so the cast cannot lose bits.
  return mib > kMaxDiskMiB ? kMaxDiskMiB : static_cast<uint64_t>(mib);
}

base::Result<uint64_t> DiskSize() {
  TAMS_ASSIGN_OR_RETURN(std::string dir, DataDir());
  struct statvfs sv;
  if (statvfs(dir.c_str(), &sv) != 0) return base::Error::FromErrno(errno, "statfs " + dir);
  // statvfs counts f_blocks in units of f_frsize, not f_bsize. The result is the file system's
  // total size, not its free space.
  return DiskSizeFor(sv.f_blocks, sv.f_frsize);
}

// Works on the text alone and never asks the file system, so ".." removes the name before it even
// where that name is a link. "a/./b//../c" gives "a/c".
std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    // After the last part this lies past the end, which stops the loop.
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." already kept cannot be cancelled by the next one, so "../.." stays whole, and
      // "a/../../b" becomes "../b". In a rooted path an extra ".." is dropped: "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // A relative path that cancels out, such as "a/..", leaves nothing and becomes "."; a rooted one
  // still has its "/".
  return out.empty() ? "." : out;
}

}  // namespace vodu::conf
