// File: vodu/userenv/login.h
//
// Runs a program as a login shell: argument zero is "-" + the program's base name, in a new
// process session, with this process's environment plus TERM=dumb, no standard streams (the null
// device), and an empty signal mask (the service blocks its stop signals for its own threads;
// the shell must not inherit that). The child is killed when `limit` passes.
//
//   TAMS_RETURN_IF_ERROR(RunLoginShell({"/bin/zsh", "-i", "-c", text}, std::chrono::seconds(10)));
//
// Errors: "run command '[argv]': <cause>" for a failed start, a non-zero exit or a kill.
//
// Thread safety: may be called from any thread.
#ifndef TAMS_VODU_USERENV_LOGIN_H_
#define TAMS_VODU_USERENV_LOGIN_H_

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace vodu::userenv {

base::Status RunLoginShell(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace vodu::userenv

#endif  // TAMS_VODU_USERENV_LOGIN_H_
