// File: platform/vz/syslog.h
//
// The native module's own diagnostics: one line per event to the system log (syslog), with a
// prefix naming the area ("[VZF] " for the virtual machine). These lines do not pass through the
// service's logger. Setting TAMS_VZF_LOG=stderr in the environment also copies them to standard
// error, for debugging; so does a system without a log daemon (no /dev/log), where they would
// otherwise be lost.
//
//   platform::vz::SystemLog("[VZF] Guest stopped");
//
// Thread safety: may be called from any thread.
#ifndef TAMS_PLATFORM_VZ_SYSLOG_H_
#define TAMS_PLATFORM_VZ_SYSLOG_H_

#include <functional>
#include <string_view>

namespace platform::vz {

void SystemLog(std::string_view line);

// Tests can watch the lines (nullptr removes the hook). Not for production use.
void SetSystemLogHookForTesting(std::function<void(std::string_view)> hook);

}  // namespace platform::vz

#endif  // TAMS_PLATFORM_VZ_SYSLOG_H_
