// File: vodu/vnet/services/hostssh/hostssh.h
//
// The host SSH server: programs in the VM run commands on this host over SSH to TCP port 22 of
// the second services address. Each session runs one process as the service's user: the argument
// vector of a raw command, or the user's login shell (interactive, or with -c and the command),
// on the session's streams or on a pseudo-terminal, and ends with the process's exit status.
//
//   TAMS_ASSIGN_OR_RETURN(auto srv, ListenHostSSH(net->Stack(), pellitonaddr::Services2IP4()));
//   ...
//   srv->Close();                                   // once, before the stack goes
//
// The listener exists only in the user-mode stack, so only the VM's network reaches it. Since
// every container in the VM reaches it too, the server accepts only public-key authentication
// with the guest side's own key, listed alone in guest_authorized_keys of the service's SSH
// directory (keys.h); the key is made there on first start and its private half is for the
// service's own guest-side tools. The machine-login keys (authorized_keys) are not accepted.
//
// Per session (the __TAMS_CMETA metadata, cmdmeta.h, says how):
// - Environment: the service's own, overlaid with the client's `env` requests; __TAMS_CMETA
//   removed; TERM from the pty request; PWD the working directory; SSH_CONNECTION
//   "::1 0 ::1 22"; passed sorted.
// - Working directory: Pwd, else the home directory; "/" when that is missing or not searchable.
// - The process gets its three standard streams and no other descriptor of the service.
// - Without a pty the process has pipes for its three streams and a process group of its own.
//   With one it leads a new session whose controlling terminal is the terminal side, and the
//   window size follows the client's window changes.
// - Signals: the twelve names of cmdmeta.h go to the process; others are logged ("SSH signal
//   forward failed: ..."). When the channel closes while the process runs, its process group
//   gets SIGHUP.
// - The end: after the process has exited, the server waits up to kOutputGrace for its output
//   to reach end of stream, then sends the exit status (-1, on the wire 4294967295, for a death
//   by a signal). A failure before the process runs is written to the client's standard error
//   with "\r\n", logged as "SSH error: ...", and ends the session with status 1.
//
// libssh hands over no terminal modes of a pty request, so the terminal keeps Linux's pty
// defaults (the modes the client sent are not applied; the conversion itself is termios.h's).
//
// Thread safety: `Close` from any thread; sessions run in tasks of their own.
#ifndef TAMS_VODU_VNET_SERVICES_HOSTSSH_HOSTSSH_H_
#define TAMS_VODU_VNET_SERVICES_HOSTSSH_HOSTSSH_H_

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/task.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/stack/stack.h"
#include "vodu/ssh/server.h"

namespace vodu::vnet::services::hostssh {

inline constexpr uint16_t kSshPort = 22;
inline constexpr std::chrono::milliseconds kOutputGrace{1000};
inline constexpr char kSshConnection[] = "::1 0 ::1 22";

class HostSSHServer {
 public:
  ~HostSSHServer();
  HostSSHServer(const HostSSHServer&) = delete;
  HostSSHServer& operator=(const HostSSHServer&) = delete;
  // Stops serving and waits for the serving task. Idempotent.
  void Close();

 private:
  friend base::Result<std::unique_ptr<HostSSHServer>> ListenHostSSH(pkg::tcpip::stack::Stack*,
                                                                    const pkg::tcpip::Address&);
  HostSSHServer() = default;
  std::unique_ptr<ssh::Server> server_;
  base::Task serving_;
};

// Listens on {NIC 0, address, 22} (IPv4) and serves in a task. Errors: the listener's; the key
// files' ("create .../ssh_host_ed25519_key.tmp: ...").
base::Result<std::unique_ptr<HostSSHServer>> ListenHostSSH(pkg::tcpip::stack::Stack* stack,
                                                           const pkg::tcpip::Address& address);

// One session, as the server's handler runs it; exposed for the server's tests over any
// transport.
void HandleSession(std::shared_ptr<ssh::Session> s);

// Whether the client's public key is in guest_authorized_keys of `ssh_dir` (read afresh each
// time); the machine-login keys of authorized_keys are not the host server's.
bool KeyAllowed(const std::string& ssh_dir, const std::string& key);

}  // namespace vodu::vnet::services::hostssh

#endif  // TAMS_VODU_VNET_SERVICES_HOSTSSH_HOSTSSH_H_
