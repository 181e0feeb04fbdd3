// File: vodu/vnet/services/hostssh/cmdmeta.h
//
// `CmdMeta`: how the guest side wants one SSH session's command run, carried as a JSON object
// in the session's environment variable __TAMS_CMETA, and `sshSigMap`, the signal names of
// SSH `signal` requests.
//
//   TAMS_ASSIGN_OR_RETURN(CmdMeta meta, ParseCmdMeta(R"({"rawcommand":true,"pwd":"/tmp"})"));
//
// Contract:
// - Keys are matched without regard to case (a later spelling of the same key wins); unknown
//   keys are ignored; an absent key or a JSON null keeps the field's zero value. `Argv0` is a
//   string or null; the flags are booleans; `Pwd` a string. Anything else (not JSON, not an
//   object, a wrong type) is an error "parse command metadata: ..." of kind kInvalidArgument.
// - `EncodeCmdMeta` writes the compact JSON object with the six keys in field order (Pwd, Argv0,
//   RawCommand, PtyStdin, PtyStdout, PtyStderr), Argv0 null when absent; text that is not UTF-8
//   is an error "encode command metadata: ..." of kind kInvalidArgument.
// - `kDefaultMeta` applies when the variable is absent: all three pty flags true.
// - `SignalNumber` knows exactly ABRT ALRM FPE HUP ILL INT PIPE QUIT SEGV TERM USR1 USR2, as
//   this system's own signal numbers.
// Thread safety: pure functions.
#ifndef TAMS_VODU_VNET_SERVICES_HOSTSSH_CMDMETA_H_
#define TAMS_VODU_VNET_SERVICES_HOSTSSH_CMDMETA_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/jsonfield/jsonfield.h"

namespace vodu::vnet::services::hostssh {

inline constexpr char kCmdMetaEnv[] = "__TAMS_CMETA";

struct CmdMeta {
  std::string Pwd;
  std::optional<std::string> Argv0;
  bool RawCommand = false;
  bool PtyStdin = false;
  bool PtyStdout = false;
  bool PtyStderr = false;
  friend bool operator==(const CmdMeta&, const CmdMeta&) = default;
};

// The JSON field table (Pwd, Argv0, RawCommand, PtyStdin, PtyStdout, PtyStderr, in this order).
TAMS_JSON_RECORD(CmdMeta);

inline const CmdMeta kDefaultMeta{"", std::nullopt, false, true, true, true};

base::Result<CmdMeta> ParseCmdMeta(std::string_view json);
base::Result<std::string> EncodeCmdMeta(const CmdMeta& meta);
// A raw command: a JSON array of strings. Errors as above ("parse raw command: ...").
base::Result<std::vector<std::string>> ParseRawCommand(std::string_view json);

std::optional<int> SignalNumber(std::string_view name);

}  // namespace vodu::vnet::services::hostssh

#endif  // TAMS_VODU_VNET_SERVICES_HOSTSSH_CMDMETA_H_
