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

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace platform::vz {

struct SpawnSpec {
  std::string path;               // executable; a name without '/' is looked up in PATH
  std::vector<std::string> argv;  // argv[0] included
  std::vector<int> fds;           // fds[i] becomes the child's descriptor i; -1 = closed
  bool kill_with_parent = true;
};

// A started child: its pid and a pidfd that becomes readable when it exits.
struct Child {
  pid_t pid = -1;
  base::UniqueFd pidfd;  // closed by Reap
};

// Starts the child. Errors: the executable is not found ("exec <name>: not found"), or fork,
// pidfd_open or exec fail (an exec failure in the child is reported here, with its errno).
base::Result<Child> Spawn(const SpawnSpec& spec);

// Looks `name` up in PATH as execvp would; a name with '/' is returned as is.
base::Result<std::string> FindExecutable(const std::string& name);

// Waits for the child (blocking) and returns its wait status; closes the pidfd.
int Reap(Child& child);

}  // namespace platform::vz

#endif  // TAMS_PLATFORM_VZ_SPAWN_H_
