// File: vodu/appver/appver.h
//
// The application version embedded at build time (two lines: the version line such as
// "v1.2.3-rc4" and the full commit id).
//
//   const base::Result<vodu::appver::Version>& v = vodu::appver::Get();  // v->Short "1.2.3-rc4"
//
// Contract: `Code` = major × 1000000 + minor × 10000 + patch × 100 + (rc − 50 for a release
// candidate rc ≥ 1, else 0), so a release candidate sorts below its release. `Get` parses once
// per process and returns that one result every time; a text that does not parse is its error
// ("invalid version: ..."), which the service and the tools report at start-up.
// The version line comes from the CMake cache variable TAMS_APP_VERSION, the commit from
// TAMS_GIT_COMMIT (by default the source tree's HEAD at configure time).
//
// Thread safety: any thread; Get's first computation runs once.
#ifndef TAMS_VODU_APPVER_APPVER_H_
#define TAMS_VODU_APPVER_APPVER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vodu::appver {

struct Version {
  std::string Short;
  int64_t Code = 0;
  std::string GitDescribe;
  std::string GitCommit;
};

const base::Result<Version>& Get();

// Parses an embedded text ("v1.2.3\n<commit>\n").
base::Result<Version> Parse(std::string_view text);

}  // namespace vodu::appver

#endif  // TAMS_VODU_APPVER_APPVER_H_
