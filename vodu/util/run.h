// File: vodu/util/run.h
//
// Running child programs the way the service does: each child starts in a new process session
// with the service's environment plus TERM=dumb, and its failure carries the command and, for
// `Run`, everything it printed.
//
//   auto out = vodu::util::Run({"docker", "context", "ls"});   // Result<std::string>
//   // error: "run command '[docker context ls]': exit status 1; output: ..."
//
//   base::Status st = vodu::util::RunLoginShell({"/usr/bin/zsh", "-i", "-c", cmd},
//                                               std::chrono::seconds(10));
//
// Contract:
// - The first element is the program, searched in PATH when it has no "/"; an empty list is a
//   programming error (an error of kind kInternal, not a crash).
// - `Run` collects standard output and standard error together and waits for the exit.
//   Errors: "run command '[args]': <cause>; output: <text>", where the cause is "exit status N",
//   "signal: <name>" or the start failure (`exec: "x": executable file not found in $PATH`).
// - `RunLoginShell` starts the program with argument zero "-" + its base name (a login shell),
//   standard input, output and error on /dev/null. When `limit` passes, the child's whole
//   process group is killed. Errors: "run command '[args]': <cause>".
// - Both log "run: [args]" at trace level.
//
// Thread safety: any thread; calls block their caller until the child has exited.
#ifndef TAMS_VODU_UTIL_RUN_H_
#define TAMS_VODU_UTIL_RUN_H_

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace vodu::util {

base::Result<std::string> Run(const std::vector<std::string>& args);

// What a child printed (standard output and error together) and how it ended: Ok, or an error
// whose text is the bare cause ("exit status 1", "signal: killed", a start failure).
struct ChildResult {
  std::string output;
  base::Status status;
};
// As Run, without wrapping the cause (for callers with their own error text).
ChildResult RunCollect(const std::vector<std::string>& args);

// As Run, but a child still running after `limit` is killed with its whole process group; the
// error is then "run command '[args]': killed after <limit>; output: <text so far>" of kind
// kTimeout.
base::Result<std::string> RunWithLimit(const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit);

base::Status RunLoginShell(const std::vector<std::string>& args, std::chrono::milliseconds limit);

// "[a b c]": an argument list as the error texts and the trace log show it.
std::string FormatArgs(const std::vector<std::string>& args);

}  // namespace vodu::util

#endif  // TAMS_VODU_UTIL_RUN_H_
