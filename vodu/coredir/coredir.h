// File: vodu/coredir/coredir.h
//
// The core of the path layer: the home directory (with a process-wide override), the per-user
// application directory `~/.tamsider`, directory creation that remembers what it ensured, the
// configuration file's path and the NFS mount point. Everything else lives in vodu/conf.
//
//   auto app = vodu::coredir::AppDir();                   // "/home/u/.tamsider", created
//   auto dir = vodu::coredir::EnsureDir(*app + "/cache"); // Result<std::string>
//
// Contract:
// - `HomeDir` is the override when set, else $HOME when non-empty, else the password database's
//   home of the real user id. `PasswdHomeDir` is the override when set, else that password
//   database's home, whatever $HOME says: the home OpenSSH reads its configuration from.
// - `EnsureDir` creates missing directories with the given mode (missing parents too, same mode,
//   subject to the umask) and never changes the mode of an existing directory. A path that was
//   found or created once is remembered: later calls do no file-system work.
// - `HomeDir` returns an error when no home directory can be found ("get home dir: cannot
//   determine the home directory of uid N"); `AppDir`, `NfsMountpoint` and `VmConfigFile` return
//   that one or the creation error ("ensure directory: ..."). No function ends the process.
//
// Thread safety: every function may be called from any thread. `SetHomeOverride` must be called
// before any getter runs (the ssh-proxy-fdpass subcommand sets it at start).
#ifndef TAMS_VODU_COREDIR_COREDIR_H_
#define TAMS_VODU_COREDIR_COREDIR_H_

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace vodu::coredir {

inline constexpr mode_t kDirMode = 0755;

// Sets the home directory used for every path of this process.
void SetHomeOverride(std::string home);

base::Result<std::string> HomeDir();
// The override when set, else the password database's home of the real user id (never $HOME).
// Errors: as HomeDir's.
base::Result<std::string> PasswdHomeDir();

// HomeDir() + "/.tamsider", ensured. Errors: the home's, or "ensure directory: ...".
base::Result<std::string> AppDir();

// Makes sure `path` is a directory; returns it. The creation error is returned unchanged (for
// example "not a directory" when a regular file is in the way); a failed path is not
// remembered, so a later call tries again.
base::Result<std::string> EnsureDir(const std::string& path, mode_t mode = kDirMode);

// Creates `path` and its missing parents with `mode` (no memory; "mkdir <path>: <reason>").
base::Status MkdirAll(const std::string& path, mode_t mode = kDirMode);

// $TAMS_VODU_CONFIG when non-empty (unchanged, even relative), else AppDir() + "/vmconfig.json".
// The file is not created. Errors: AppDir's.
base::Result<std::string> VmConfigFile();

// HomeDir() + "/Tamsider", ensured. Errors: the home's, or "ensure directory: ...".
base::Result<std::string> NfsMountpoint();

// Forgets the override and the ensured directories (tests that switch HOME).
void ResetForTesting();
// Number of file-system checks EnsureDir has made (tests of the memory of ensured paths).
int EnsureDirProbesForTesting();

}  // namespace vodu::coredir

#endif  // TAMS_VODU_COREDIR_COREDIR_H_
