// File: vodu/util/sshconfig/sshconfig.h
//
// What the user's ssh client computes for a host: the output of "ssh -G <host>" as a map of
// lower-case keys to values.
//
//   TAMS_ASSIGN_OR_RETURN(std::string agent, ReadKeyForHost("tams", "IdentityAgent"));
//
// Contract:
// - The query runs through the service's command runner (its own process session, the service's
//   environment plus TERM=dumb, output and errors captured together) with a time limit of
//   kQueryLimit: a user configuration whose `Match exec` hangs would otherwise hang every caller.
//   A child still running then is killed with its process group.
// - Errors are the runner's: "run command '[ssh -G tams]': exit status 255; output: ..." or
//   "... killed after 5s; output: ..." (kind kTimeout).
// - Parsing: each line is split at its first blank into key and value (the value keeps further
//   blanks); lines without a blank are skipped; a later line with the same key wins.
//
// Thread safety: any thread; every call runs its own ssh process and keeps no state.
#ifndef TAMS_VODU_UTIL_SSHCONFIG_SSHCONFIG_H_
#define TAMS_VODU_UTIL_SSHCONFIG_SSHCONFIG_H_

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vodu::util::sshconfig {

inline constexpr std::chrono::milliseconds kQueryLimit = std::chrono::seconds(5);

using ConfigMap = std::map<std::string, std::string>;

base::Result<ConfigMap> ReadForHost(const std::string& host);
// The value under the lower-case form of `key`; empty when absent.
base::Result<std::string> ReadKeyForHost(const std::string& host, std::string_view key);

// The parse of ReadForHost, over captured output.
ConfigMap ParseConfig(std::string_view output);

}  // namespace vodu::util::sshconfig

#endif  // TAMS_VODU_UTIL_SSHCONFIG_SSHCONFIG_H_
