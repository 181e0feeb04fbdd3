// File: vodu/userutil/userutil.h
//
// The current user's login shell from the password database.
//
//   auto shell = vodu::userutil::GetShell();   // Result<std::string>, "/bin/zsh"
//
// Contract: the entry of the real user id, looked up with the re-entrant call; any failure
// (no entry, no size limit known) gives the empty string and no error, so callers fall back
// to their own defaults.
// Thread safety: any thread.
#ifndef TAMS_VODU_USERUTIL_USERUTIL_H_
#define TAMS_VODU_USERUTIL_USERUTIL_H_

#include <string>

#include "base/error.h"

namespace vodu::userutil {

base::Result<std::string> GetShell();

}  // namespace vodu::userutil

#endif  // TAMS_VODU_USERUTIL_USERUTIL_H_
