// File: platform/vz/spawn.h
//
// Starting a child program with an exact set of descriptors, for the hypervisor process.
//
//   platform::vz::SpawnSpec spec;
//   spec.path = "/usr/bin/qemu-system-x86_64";
//   spec.argv = {"qemu-system-x86_64", "-version"};
//   spec.fds = {devnull, out_fd, err_fd};        // become the child's 0, 1 and 2
//   TAMS_ASSIGN_OR_RETURN(platform::vz::Child child, platform::vz::Spawn(spec));
//
// The child gets exactly the descriptors in `fds` (entry i becomes descriptor i; -1 leaves that
// number closed) and no others, whatever the close-on-exec flags of the parent's descriptors say.
// It is killed with SIGKILL when the thread that spawned it ends (PR_SET_PDEATHSIG), so a crashed
// service never leaves a hypervisor behind. It runs in a process group of its own, so the
// signals a terminal sends to the service's group (Ctrl-C) reach the service, which decides how
// the machine stops, and not the hypervisor.
//
// Thread safety: Spawn may be called from any thread. A Child is owned by one thread at a time.
#ifndef TAMS_PLATFORM_VZ_SPAWN_H_
#define TAMS_PLATFORM_VZ_SPAWN_H_

#include <linux/filter.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace platform::vz {

// A user namespace of the child's own (see the file comment).
struct UserNamespace {
  uid_t uid = 0;          // the parent's effective uid, mapped to itself
  gid_t gid = 0;          // the parent's effective gid, mapped to itself
  std::vector<int> caps;  // capabilities (CAP_*) the child holds in the namespace
  // A seccomp program installed last, after no_new_privs; empty for none. Its length must fit
  // the kernel's limit (BPF_MAXINSNS).
  std::vector<sock_filter> filter;
};

struct SpawnSpec {
  std::string path;               // executable; a name without '/' is looked up in PATH
  std::vector<std::string> argv;  // argv[0] included
  std::vector<int> fds;           // fds[i] becomes the child's descriptor i; -1 = closed
  bool kill_with_parent = true;
  // Non-zero: the child's descriptor limit, soft and hard, set before it enters a namespace (a
  // limit above the parent's hard one takes CAP_SYS_RESOURCE of the parent).
  uint64_t nofile = 0;
  std::optional<UserNamespace> userns;
};

// A started child: its pid and a pidfd that becomes readable when it exits.
struct Child {
  pid_t pid = -1;
  base::UniqueFd pidfd;  // closed by Reap
};

// Starts the child. Errors: the executable is not found ("exec <name>: not found"), or fork,
// pidfd_open or exec fail; a step of the child that fails before exec (its descriptor limit, its
// user namespace, exec itself) is reported here with the step and its errno ("user namespace:
// write /proc/self/uid_map: Operation not permitted").
base::Result<Child> Spawn(const SpawnSpec& spec);

// Whether a child can enter `ns` and use its capabilities there: a child enters it as Spawn
// would and then changes its root to "/" (CAP_SYS_CHROOT of the namespace, refused where the
// namespace comes without capabilities). Ok, or the step that failed with its errno.
base::Status ProbeUserNamespace(const UserNamespace& ns);

// Looks `name` up in PATH as execvp would; a name with '/' is returned as is.
base::Result<std::string> FindExecutable(const std::string& name);

// Waits for the child (blocking) and returns its wait status; closes the pidfd.
int Reap(Child& child);

}  // namespace platform::vz

#endif  // TAMS_PLATFORM_VZ_SPAWN_H_
