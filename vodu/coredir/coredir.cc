/*
 * Finds the user's home directory and creates the program's folders under it on first use. AppDir
 * and NfsMountpoint take the home from HomeDir and pass the full path to EnsureDir, which
 * remembers what it has created. The override, the remembered paths and the probe count are shared
 * by the whole process under one mutex; HomeDir releases it before EnsureDir takes it.
 */
#include "vodu/coredir/coredir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <vector>

#include "base/mutex.h"
#include "vodu/ids/ids.h"

namespace vodu::coredir {
namespace {

struct State {
  base::Mutex mu;
  std::string home_override TAMS_GUARDED_BY(mu);
  std::set<std::string> ensured TAMS_GUARDED_BY(mu);
  int probes TAMS_GUARDED_BY(mu) = 0;
};

State& G() {
  // Never deleted, so it can still be used while other static objects are destroyed at exit.
  static State* s = new State;
  return *s;
}

// mkdir -p with one mode for every created component.
base::Status MakeDirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Error::FromErrno(ENOTDIR, "mkdir " + path);
  }
  // Create the parent first.
  std::string::size_type end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // Searching from before the trailing slashes finds the real parent: "/a/b//" gives "/a". A slash
  // at position 0 means the parent is the root, which needs no creating.
  std::string::size_type slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    TAMS_RETURN_IF_ERROR(MakeDirAll(path.substr(0, slash), mode));
  }
  if (mkdir(path.c_str(), mode) != 0) {
    // Saved at once, because the stat below may overwrite errno.
    int err = errno;
    // Lost a race with another creator, or a trailing "/.." component: fine when it is a
    // directory now.
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return base::Error::FromErrno(err, "mkdir " + path);
  }
  return base::Ok();
}

}  // namespace

base::Status MkdirAll(const std::string& path, mode_t mode) { return MakeDirAll(path, mode); }

void SetHomeOverride(std::string home) {
  base::MutexLock l(&G().mu);
  G().home_override = std::move(home);
}

namespace {

base::Result<std::string> PasswdHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size, so a fixed one is used then.
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  // getpwuid_r also returns 0 when the user has no entry and then leaves res null. pw_dir points
  // into buf, so it is copied before buf goes away.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
      res->pw_dir != nullptr && res->pw_dir[0] != '\0') {
    return std::string(res->pw_dir);
  }
  return base::Error(
      base::ErrorKind::kNotFound,
      "get home dir: cannot determine the home directory of uid " + std::to_string(getuid()));
}

}  // namespace

base::Result<std::string> HomeDir() {
  {
    base::MutexLock l(&G().mu);
    if (!G().home_override.empty()) return G().home_override;
  }
  const char* env = std::getenv("HOME");
  if (env != nullptr && env[0] != '\0') return env;
  return PasswdHome();
}

// Leaves out HOME, so the result can differ from HomeDir's when HOME was changed. The override
// still comes first.
base::Result<std::string> PasswdHomeDir() {
  {
    base::MutexLock l(&G().mu);
    if (!G().home_override.empty()) return G().home_override;
  }
  return PasswdHome();
}

base::Result<std::string> AppDir() {
  TAMS_ASSIGN_OR_RETURN(std::string home, HomeDir());
  base::Result<std::string> dir = EnsureDir(home + "/.tamsider");
  if (!dir) return dir.error().Wrap("ensure directory");
  return dir;
}

// The lock is held during the disk work, so two callers with the same new path create it once. A
// remembered path is returned without looking at the disk, and `mode` then has no effect. A
// failure is not remembered, so the next call tries again.
base::Result<std::string> EnsureDir(const std::string& path, mode_t mode) {
  State& g = G();
  base::MutexLock l(&g.mu);
  if (g.ensured.count(path) != 0) return path;
  ++g.probes;
  base::Status st = MakeDirAll(path, mode);
  if (!st) return st.error();
  g.ensured.insert(path);
  return path;
}

base::Result<std::string> VmConfigFile() {
  // A path from the environment is returned as it stands, and no folder is created for it.
  const char* env = std::getenv("TAMS_VODU_CONFIG");
  if (env != nullptr && env[0] != '\0') return std::string(env);
  TAMS_ASSIGN_OR_RETURN(std::string app, AppDir());
  return app + "/vmconfig.json";
}

base::Result<std::string> NfsMountpoint() {
  TAMS_ASSIGN_OR_RETURN(std::string home, HomeDir());
  base::Result<std::string> dir = EnsureDir(home + "/" + vodu::ids::kNfsFolderName);
  if (!dir) return dir.error().Wrap("ensure directory");
  return dir;
}

void ResetForTesting() {
  base::MutexLock l(&G().mu);
  G().home_override.clear();
  G().ensured.clear();
  G().probes = 0;
}

// Counts the calls that EnsureDir could not answer from memory: two successful calls for one path
// add 1.
int EnsureDirProbesForTesting() {
  base::MutexLock l(&G().mu);
  return G().probes;
}

}  // namespace vodu::coredir
