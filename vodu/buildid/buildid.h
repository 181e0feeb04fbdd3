// File: vodu/buildid/buildid.h
//
// The build id of an executable: derived from its modification time, so that a replaced
// executable gets a new id and a restarted one keeps its id.
//
//   auto id = vodu::buildid::CalculateCurrent();   // Result<std::string>, e.g. "340000001"
//
// Contract: the id is the decimal text of round(t / 1e9 / 5), t the modification time in
// nanoseconds since the epoch as a double, rounded half away from zero. Errors: the stat error
// of the file; "cannot find executable path" when the running executable is unknown.
//
// Thread safety: pure functions over the file system.
#ifndef TAMS_VODU_BUILDID_BUILDID_H_
#define TAMS_VODU_BUILDID_BUILDID_H_

#include <cstdint>
#include <string>

#include "base/error.h"

namespace vodu::buildid {

base::Result<std::string> CalculatePath(const std::string& path);
base::Result<std::string> CalculateCurrent();

// The id for a modification time of `sec` seconds and `nsec` nanoseconds.
std::string FromMtime(int64_t sec, int64_t nsec);

}  // namespace vodu::buildid

#endif  // TAMS_VODU_BUILDID_BUILDID_H_
