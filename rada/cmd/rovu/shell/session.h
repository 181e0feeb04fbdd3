// File: rada/cmd/rovu/shell/session.h
//
// Sessions into Linux machines: every command, shell and file copy that the tool runs in a
// machine is one SSH session to the machine manager's SSH server, over the unix socket
// rovarav.sock in the run directory (a host forward of the service to the guest's TCP 2222).
//
//   // tams uname -a
//   base::Result<int> st = RunSSH({.CombinedArgs = {"uname", "-a"}});
//   if (!st) { PrintError(st.error()); return 1; }
//   return *st;                        // the Linux program's exit status
//
//   CopyFiles("ubuntu", {"/mnt/mac/tmp/a"}, ".");   // cp -rf /mnt/mac/tmp/a . in the machine
//
// A session logs in as "USER@MACHINE" ("[default]" and "default" when empty) with the "none"
// method only and accepts any host key: the socket is the trust boundary (the service keeps its
// run directory to the user alone). It carries the user's environment (env.h), working directory
// (path.h) and the command metadata in __TAMS_CMETA, and
// - with a terminal on any standard stream, asks for a pty with TERM and the size of the
//   highest-numbered terminal descriptor; the terminal goes into raw mode only when standard
//   output and standard error are both terminals, and is restored before `RunSSH` returns (also
//   on an error, an exception through it, or the tool's own fatal signal);
// - runs a login shell (no arguments), a shell command line (`UseShell`: the arguments joined by
//   single spaces) or the argument list itself (sent as a compact JSON array);
// - forwards SIGABRT, SIGALRM, SIGFPE, SIGHUP, SIGILL, SIGINT, SIGPIPE, SIGQUIT, SIGSEGV, SIGTERM,
//   SIGUSR1 and SIGUSR2 as "signal" requests and window-size changes as "window-change" requests.
//   A signal the tool raised itself, or a fault the kernel raised for the tool's own code (SIGSEGV,
//   SIGFPE, SIGILL with a fault code), is not forwarded: it takes its default action after the
//   terminal is restored. SIGPIPE from the tool's own writes is ignored: the failed write ends
//   the output instead. SIGBUS is never caught.
//
// The status (`ExitStatusOf`): the remote exit status; 128 plus the Linux number of the signal
// that ended the remote program (128 for a name Linux does not know); 1 when the session closed
// with neither; an error when the connection broke before either arrived, when it broke under
// exit status 0 before the end of the output (the server's EOF or close), or when copying the
// output failed under exit status 0. The output is written as each packet comes in, so what
// arrived before the exit status and the close is out before the call returns; a packet libssh
// refuses breaks the transport and so ends in one of those errors. Output that can no longer be written because its reader is
// gone (EPIPE) ends the session with 141, as a program killed by SIGPIPE.
//
// Errors carry the step: "connect to machine: ...", "ssh handshake: ...", "pty request: ...",
// "set environment variable NAME: ...", "start command: ...".
//
// Thread safety: one session per process at a time (signal handlers and the terminal are the
// process's); the signal handlers stay installed after the call, as every caller exits next.
#ifndef TAMS_RADA_CMD_ROVU_SHELL_SESSION_H_
#define TAMS_RADA_CMD_ROVU_SHELL_SESSION_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rada/cmd/rovu/shell/env.h"
#include "vodu/vnet/services/hostssh/termios/termios.h"

namespace rada::cmd::rovu::shell {

inline constexpr char kDefaultUser[] = "[default]";
inline constexpr char kDefaultMachine[] = "default";

struct CommandOpts {
  std::vector<std::string> CombinedArgs;  // empty: an interactive login shell
  bool UseShell = false;
  std::optional<EnvMap> ExtraEnv;  // added last, replacing translated values
  std::string User;                // empty: kDefaultUser
  std::optional<std::string> Dir;  // sent unchanged; absent: ToLinux(current directory)
  std::string ContainerName;       // empty: kDefaultMachine
};

// What a session needs of the rest of the tool; tests replace it.
struct SessionDeps {
  // Makes sure the service and the machine manager run (default: vmclient::EnsureRadaVM).
  std::function<base::Status()> EnsureMachineManager;
  // The SSH socket; empty: RunDir()/rovarav.sock, whose error ends the session before it starts.
  std::string SocketPath;
};

SessionDeps DefaultSessionDeps();

base::Result<int> RunSSH(const CommandOpts& opts);
base::Result<int> RunSSH(const CommandOpts& opts, const SessionDeps& deps);

// The body of `run` once the machine is chosen: the parsed run options in, the exit status out.
// With `UsePath` the absolute paths among the arguments are translated for the machine
// (TranslateArgs with ToLinux); then RunSSH with no extra environment and the current
// directory. An error is printed on standard error as a line break, the error and a line break,
// and gives status 1.
struct RunRequest {
  std::vector<std::string> Args;  // after the run options; empty: a login shell
  std::string Machine;            // the machine's name (empty: the default machine)
  std::string User;               // empty: the machine's default user
  bool UseShell = false;
  bool UsePath = false;
};
int RunInMachine(const RunRequest& req);
int RunInMachine(const RunRequest& req, const SessionDeps& deps);

// cp -rf SOURCES... DEST in `machine` as its default user, with an empty working directory.
base::Result<int> CopyFiles(const std::string& machine, const std::vector<std::string>& sources,
                            const std::string& dest);
base::Result<int> CopyFiles(const std::string& machine, const std::vector<std::string>& sources,
                            const std::string& dest, const SessionDeps& deps);

// The terminal-mode map of a pty request (the table shared with the host SSH server).
using vodu::vnet::services::hostssh::termios::TermiosToSSH;

// The forwarded signals and their names in "signal" requests.
struct SshSignal {
  int Signal;
  const char* Name;
};
extern const SshSignal sshSigMap[12];

// How a session ended, as the SSH layer saw it.
struct SessionEnd {
  std::optional<int> ExitStatus;
  std::optional<std::string> ExitSignal;  // the name, without "SIG"
  bool ConnectionLost = false;            // the transport broke before the end of the output
  std::optional<base::Error> CopyError;   // writing the output failed (not EPIPE)
  std::string TransportError;             // why the transport broke, when it did
};

base::Result<int> ExitStatusOf(const SessionEnd& end);

// The Linux number of a signal by its name without "SIG" ("KILL" 9, "USR1" 10); nothing for a
// name Linux does not know.
std::optional<int> LinuxSignalNumber(std::string_view name);

// The exec command: the compact JSON array of the arguments (or the arguments joined by single
// spaces with `use_shell`); nothing for a login shell.
base::Result<std::optional<std::string>> ExecCommand(const std::vector<std::string>& args,
                                                     bool use_shell);

}  // namespace rada::cmd::rovu::shell

#endif  // TAMS_RADA_CMD_ROVU_SHELL_SESSION_H_
