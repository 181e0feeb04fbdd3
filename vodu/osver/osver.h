// File: vodu/osver/osver.h
//
// The host system's version and comparisons with it. The host's platform level is its running
// Linux kernel's version ("v6.1.0"), which the guest's command line carries as its major number.
//
//   if (osver::Compare(osver::KernelVersion(), osver::kMinKernelVersion) < 0) ...
//   co.host_major_version = osver::MajorNumber();   // 6
//
// Tests set another version with SetForTesting.
//
// Contract: `Get` is computed once per process ("v" + version). `IsAtLeast` compares
// semantic versions (major, minor, patch; missing parts count 0); an invalid version counts as
// lower than every valid one. `Major` is the major number without "v", empty when invalid.
//
// Thread safety: any thread; the first Get runs once under a once-only guard.
#ifndef TAMS_VODU_OSVER_OSVER_H_
#define TAMS_VODU_OSVER_OSVER_H_

#include <optional>
#include <string>

namespace vodu::osver {

std::string Get();
bool IsAtLeast(const std::string& version);
std::string Major();
// Major() as a number; 0 when the version is invalid.
int MajorNumber();

// Compares two "v"-prefixed versions: <0, 0, >0. Invalid versions sort below valid ones and
// equal to each other.
int Compare(const std::string& a, const std::string& b);

// Replaces the reported version (tests); std::nullopt restores the platform's.
void SetForTesting(std::optional<std::string> version);

// The running Linux kernel's version as "vMAJOR.MINOR.PATCH", read from uname's release
// ("6.1.0-13-amd64" gives "v6.1.0"); an invalid version ("") when the release does not begin
// with a version number.
std::string KernelVersion();
// The kernel version part of a release text, as KernelVersion reads it.
std::string KernelVersionOf(const std::string& release);
// The oldest kernel the service starts on: the features it relies on (pidfd, FICLONE, vsock,
// close_range) are all present from this release, which is Debian 11's.
inline constexpr char kMinKernelVersion[] = "v5.10";
// Replaces the kernel version that KernelVersion reports (tests); std::nullopt restores it.
void SetKernelForTesting(std::optional<std::string> version);

}  // namespace vodu::osver

#endif  // TAMS_VODU_OSVER_OSVER_H_
