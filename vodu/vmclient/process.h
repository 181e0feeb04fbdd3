// File: vodu/vmclient/process.h
//
// Running a child and collecting its output, as the service's helpers start each other: a new
// process session, the caller's environment plus TERM=dumb, standard output and standard error
// collected together, standard input on the null device, waiting for the exit.
//
//   TAMS_ASSIGN_OR_RETURN(std::string out, RunCollect({exe, "spawn-daemon"}));
//
// Errors: "run command '[a b]': <cause>; output: <collected>" for a failed start or a non-zero
// exit.
//
// Thread safety: may be called from any thread.
#ifndef TAMS_VODU_VMCLIENT_PROCESS_H_
#define TAMS_VODU_VMCLIENT_PROCESS_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace vodu::vmclient {

base::Result<std::string> RunCollect(const std::vector<std::string>& argv);

}  // namespace vodu::vmclient

#endif  // TAMS_VODU_VMCLIENT_PROCESS_H_
