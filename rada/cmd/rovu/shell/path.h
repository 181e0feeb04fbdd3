// File: rada/cmd/rovu/shell/path.h
//
// Paths of this host as a Linux machine sees them. The user's home (the linked path) appears at
// the same place in Linux, every other absolute path below "/mnt/mac", and the folder of machine
// M under the NFS mount point (~/Tamsider/M) is that machine's own root.
//
//   ToLinux("/usr/local/bin", {})                        // "/mnt/mac/usr/local/bin"
//   ToLinux(home + "/code", {})                          // home + "/code"
//   ToLinux(home + "/Tamsider/ubuntu/etc", {"ubuntu"})   // "/etc"
//   base::Status st = TranslateArgs(args, ToLinux, {"ubuntu"});  // "--out=/x" -> "--out=/mnt/mac/x"
//
// Contract:
// - `ToLinux` cleans the path lexically (repeated "/", "." and ".." elements, as Go's
//   path.Clean), joins a relative path to the current directory, and never follows a symbolic
//   link. The machine's own folder itself gives the empty text (the working directory of a
//   session, where the server chooses). A relative path whose current directory cannot be read
//   gives the error "get current directory: ..."; without the NFS mount point (no home, or it cannot
//   be made) no path is in the machine's folder.
// - The home is `vodu::coredir::HomeDir()`, cleaned; it is no linked path where the machines do
//   not see it at its own path: no home, "/", a home below the guest's system folders (/bin,
//   /boot, /dev, /etc, /lib, /lib64, /mnt, /opt, /proc, /run, /sbin, /sys, /usr, /var), or one
//   with ":" or a backslash (no bind of it is made). Paths there go below "/mnt/mac" like any other.
// - `ToLinuxArg` is `ToLinux` for a path that a command receives as an argument: the machine's
//   own folder is "/" there, never the empty text (`ls ""` or `cp -rf x ""` would fail).
// - `isPathArg`: the argument begins with "/", or is an optional name of letters, digits, "_" and
//   "-", then "=", then "/" and at least one more character (no line break).
// - `TranslateArgs` rewrites, in place, each argument of the "name=/path" form (the path part)
//   and each argument that begins with "/" (the whole of it); others stay. A translation that
//   comes back empty becomes "/". The length of the list never changes. On the first failed
//   translation its error is returned and the list is left as it was.
//
// Thread safety: `ToLinux` reads the current directory; call it from the thread that owns it.
#ifndef TAMS_RADA_CMD_ROVU_SHELL_PATH_H_
#define TAMS_RADA_CMD_ROVU_SHELL_PATH_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rada::cmd::rovu::shell {

struct ToLinuxOptions {
  std::string TargetContainer;  // the machine; empty: none
};

using PathTranslator =
    std::function<base::Result<std::string>(std::string_view, const ToLinuxOptions&)>;

base::Result<std::string> ToLinux(std::string_view path, const ToLinuxOptions& opts);
base::Result<std::string> ToLinuxArg(std::string_view path, const ToLinuxOptions& opts);

bool isPathArg(std::string_view arg);

base::Status TranslateArgs(std::vector<std::string>& args, const PathTranslator& translate,
                           const ToLinuxOptions& opts);

// Go's path.Clean: the shortest equivalent path by lexical processing; "" gives ".".
std::string CleanPath(std::string_view path);

}  // namespace rada::cmd::rovu::shell

#endif  // TAMS_RADA_CMD_ROVU_SHELL_PATH_H_
