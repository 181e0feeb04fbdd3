// File: vodu/conf/conf.h
//
// Every directory and file path of the service and the command-line tool, derived from the home
// directory (vodu/coredir), a few environment variables and the location of the running
// executable.
//
//   TAMS_ASSIGN_OR_RETURN(std::string run, vodu::conf::RunDir());  // exists, mode 0700
//   std::string sock = run + "/vmcontrol.sock";
//
// Layout under {app} = ~/.tamsider: run (0700; status, docker.sock), log, diag, data (or the
// configured data_dir), ssh, bin, shell, config. Under the home: Tamsider (NFS mount point),
// .kube, .ssh (created 0700 when missing), .docker (or $DOCKER_CONFIG) with cli-plugins.
//
// Contract:
// - Directory getters return the path after it was ensured (created on first use, 0755 unless
//   said otherwise). When that fails they return the error ("get home dir: ...", "ensure
//   directory: ...") and never an empty or wrong path; no getter ends the process. The
//   service's start-up refuses with the error's text, the command-line tool prints it and ends
//   with status 1, and a task of the running service or a guest's request gets it as the error
//   of that step. No getter changes the mode of an existing directory, except `RunDir`, which
//   takes group and other permissions away from the run directory because its sockets control
//   the whole service.
// - `VoduLockFile` is "$TMPDIR/tamsider-vodu.lock" when TMPDIR is non-empty (used unchanged, so
//   a trailing slash gives a double slash). Without TMPDIR the file lies in the per-user
//   directory /tmp/tamsider-<uid> (0700, owned by the user, never a symbolic link), not in the
//   shared /tmp itself, where another user could hold or plant it.
// - The executable-path getters, `AssetsDir`, `FindXbin`, `VoduLockFile` and `DiskSize` return
//   errors (the service's start-up turns them into refusals with the same text).
//
// Thread safety: any getter may be called from any thread.
#ifndef TAMS_VODU_CONF_CONF_H_
#define TAMS_VODU_CONF_CONF_H_

#include <cstdint>
#include <string>

#include "base/error.h"

namespace vodu::conf {

base::Result<std::string> RunDir();
// RunDir() + "/docker.sock"; a socket path, not created. Errors: RunDir's.
base::Result<std::string> DockerSocket();
base::Result<std::string> LogDir();

base::Result<std::string> StatusDir();
base::Result<std::string> DiagDir();
base::Result<std::string> ExtraSshDir();  // the service's own SSH keys and config
base::Result<std::string> UserAppBinDir();
base::Result<std::string> ShellInitDir();
base::Result<std::string> ConfigDir();  // docker.json

// The configured data_dir (exactly as configured) when non-empty, else AppDir() + "/data".
// Errors: the configuration's read error ("read config: ...", "decode config: ...", "Invalid
// config: ..."), the home's, or "ensure directory: ...".
base::Result<std::string> DataDir();

// Under the user's home, where the user's own files may stand in the way.
base::Result<std::string> KubeDir();
// The SSH directory OpenSSH reads: PasswdHomeDir() + "/.ssh" (0700), not under $HOME.
base::Result<std::string> UserSshDir();
// $DOCKER_CONFIG when non-empty (unchanged), else HomeDir() + "/.docker".
base::Result<std::string> UserDockerDir();
base::Result<std::string> DockerCliPluginsDir();

// Errors: "lock file directory: ..." (the per-user directory could not be made safe).
base::Result<std::string> VoduLockFile();

// The directory of the running executable, symbolic links resolved; for the service inside
// ".../Frameworks/Tamsider Helper.app/Contents/MacOS/Tamsider Helper" the main application's
// ".../MacOS". Errors: "get exe path: ...", "resolve symlinks: ...".
base::Result<std::string> ExecutableDir();
// The same rule applied to a given executable path (relative paths against the working
// directory); ExecutableDir() is ExecutableDirOf(the running executable).
base::Result<std::string> ExecutableDirOf(const std::string& exe_path);
// ExecutableDir() without a trailing "/Contents/MacOS".
base::Result<std::string> FindAppBundle();
// ExecutableDir() joined with `name`, cleaned (the notification helper "Tamsider Helper (UI)").
base::Result<std::string> FindAuxiliaryExe(const std::string& name);
// ExecutableDir() + "/../Resources/assets/release/amd64". Errors: "assets dir: ...".
base::Result<std::string> AssetsDir();
// ExecutableDir() + "/xbin/" + name. Errors: "xbin dir: ...".
base::Result<std::string> FindXbin(const std::string& name);

// Size of the data disk in MiB: the size of the file system holding DataDir(), capped at
// 8388608 (8 TiB). Errors: DataDir's, or "statfs <dir>: ..." when the file system cannot be
// queried.
base::Result<uint64_t> DiskSize();
// The computation behind DiskSize, for a file system of `blocks` blocks of `block_size` bytes.
uint64_t DiskSizeFor(uint64_t blocks, uint64_t block_size);

// Lexical clean-up of a path, without looking at the file system: repeated slashes and "."
// parts are dropped, ".." removes the part before it (never above the root of an absolute
// path), no trailing slash is kept, and an empty result is ".".
std::string CleanPath(const std::string& path);

}  // namespace vodu::conf

#endif  // TAMS_VODU_CONF_CONF_H_
