// File: app/shell/process/process.h
//
// Runs a program and returns everything it wrote to standard output and standard error (one
// pipe for both, so they interleave as written) with its termination status.
//
//   base::Result<ProcessResult> r = runProcess(loc.voduExe, {"spawn-daemon"}, {});
//   CheckedResult out = runProcessChecked(loc.dockerComposeExe, {"-p", name, "down"},
//                                         {{"DOCKER_HOST", "unix://" + loc.dockerSocket}},
//                                         {.timeout = kToolActionTimeout});
//
// Contract:
// - The program is started directly (no shell) with the application's environment plus `env`
//   (same names replaced), its standard input and working directory.
// - The call returns when the program has ended and every holder of the pipe (the program and
//   whatever it started that inherited its output) has closed it.
// - `status` is the exit status, or the number of the signal that ended the program.
// - A program that cannot be started fails at once with the launch error (errno kept).
// - With a time limit, the program's process group (it gets one of its own) is killed with
//   SIGKILL when the limit passes, and the call fails with kTimeout carrying the output so far;
//   it does not wait for descendants that left the group to close the pipe.
// - Output that is not UTF-8 has each bad byte replaced by U+FFFD; more than 16 MiB of output
//   is read but not kept (a line says how much was dropped).
//
// Every program the application starts goes through this runner (no QProcess, fork or
// posix_spawn elsewhere): the pids of its children are registered (IsRunnerChild) from before
// they run until they are reaped, so that the reaper of orphaned children (app/shell/watch),
// which takes every child it does not know, never takes one from under its owner.
//
// Thread safety: any thread may run programs at any time.
#ifndef TAMS_APP_SHELL_PROCESS_PROCESS_H_
#define TAMS_APP_SHELL_PROCESS_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace app::shell::process {

// The limit of the docker and docker-compose actions.
inline constexpr std::chrono::seconds kToolActionTimeout{120};

struct ProcessResult {
  std::string output;
  int32_t status = 0;
  std::string error_output;  // standard error, with RunOptions::separate_error only
};

// A program that ran and ended with a status other than 0.
struct ProcessError {
  int32_t status = 0;
  std::string output;
};

struct RunOptions {
  std::chrono::milliseconds timeout{0};  // zero: none
  // Standard error on a pipe of its own (ProcessResult::error_output), not in `output`.
  bool separate_error = false;
};

base::Result<ProcessResult> runProcess(const std::string& executable,
                                       const std::vector<std::string>& arguments,
                                       const std::map<std::string, std::string>& env,
                                       RunOptions options = {});

// Why runProcessChecked failed: the program's non-zero status, or an error of its own (launch,
// time limit).
struct ProcessFailure {
  std::optional<ProcessError> process;
  std::optional<base::Error> error;
  // "exit status 3: <output>" or the error's message.
  std::string text() const;
};
using CheckedResult = std::expected<std::string, ProcessFailure>;

// runProcess, then status 0 gives the output; any other status fails with ProcessError.
CheckedResult runProcessChecked(const std::string& executable,
                                const std::vector<std::string>& arguments,
                                const std::map<std::string, std::string>& env,
                                RunOptions options = {});

// A program started to run alongside the caller (a log tool that keeps running), whose output
// goes to a descriptor the caller gives. The caller watches `pidfd` (readable once the program
// has ended) and reaps it with reapProcess; until then the pid stays registered (IsRunnerChild).
struct SpawnedProcess {
  pid_t pid = 0;
  base::UniqueFd pidfd;  // invalid on kernels without pidfds: then reapProcess polls by pid
};

// How a spawned program ended.
struct SpawnedExit {
  int32_t status = 0;     // the exit code, or the signal
  bool signaled = false;  // ended by a signal
};

// Starts `executable` with `arguments` and the application's environment plus `env`, standard
// output and standard error both on `output_fd`, standard input and working directory
// inherited. `output_fd` is duplicated into the child only; the caller keeps (and closes) its
// own copy. Fails at once with the launch error (errno kept).
base::Result<SpawnedProcess> spawnProcess(const std::string& executable,
                                          const std::vector<std::string>& arguments,
                                          const std::map<std::string, std::string>& env,
                                          int output_fd);

// Reaps `p` when it has ended (without waiting) and frees its registration; none while it runs.
// After an exit was returned, `p` must not be reaped or signalled again.
std::optional<SpawnedExit> reapProcess(SpawnedProcess& p);

// Sends SIGKILL to `p` (through its pidfd, so a reused pid is never hit). Nothing when it has
// already been reaped.
void killProcess(const SpawnedProcess& p);

// Starts `argv` (argv[0] looked up on PATH when it has no slash) to run on its own: in a session
// of its own, its standard streams on /dev/null, nothing of the caller's held. A task of the
// runner reaps it when it ends, so it leaves no zombie, and until then it is registered
// (IsRunnerChild). Fails at once with the launch error (errno kept).
base::Status startDetached(const std::vector<std::string>& argv);

// Whether `pid` is a child of the runner that has not been reaped yet.
bool IsRunnerChild(pid_t pid);

// Reaps `pid` if it is a child that has ended and not one of the runner's (checked under the
// lock that registers them, so a pid the runner reuses meanwhile is never taken); without
// waiting. Whether it reaped it.
bool ReapUnlessRunnerChild(pid_t pid);

// `bytes` with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view bytes);

}  // namespace app::shell::process

#endif  // TAMS_APP_SHELL_PROCESS_PROCESS_H_
