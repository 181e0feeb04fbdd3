// File: vodu/vzf/native/process.h
//
// The native module's process runner: starts a program in the service's own session with the
// service's environment plus given variables, collects its standard output and standard error
// as one text (interleaved as written), and completes with the text and the exit status once
// the program ended and every writer of its output closed it.
//
//   RunProcess("/usr/bin/systemctl", {"is-active", "x"}, {}, [](base::Result<ProcessResult> r) {
//     bool ok = r && r->status == 0;
//   });
//   auto r = RunProcessSync("/bin/sh", {"-c", "echo hi"}, {{"LANG", "C"}});
//
// The path is used as given (no PATH search). A program that cannot be started completes with
// the launch error; a non-zero exit or a signal is a result, not an error (`status` is the exit
// code, or 128 + the signal number). No time limit: a background descendant that keeps the
// output open holds the completion back until it closes it.
//
// Thread safety: may be called from any thread; `done` runs once, on a thread of the runner.
#ifndef TAMS_VODU_VZF_NATIVE_PROCESS_H_
#define TAMS_VODU_VZF_NATIVE_PROCESS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace vodu::vzf::native {

struct ProcessResult {
  std::string output;
  int32_t status = 0;
};

void RunProcess(const std::string& path, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env,
                std::function<void(base::Result<ProcessResult>)> done);

base::Result<ProcessResult> RunProcessSync(const std::string& path,
                                           const std::vector<std::string>& args,
                                           const std::map<std::string, std::string>& env);

}  // namespace vodu::vzf::native

#endif  // TAMS_VODU_VZF_NATIVE_PROCESS_H_
