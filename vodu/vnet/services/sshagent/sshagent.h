// File: vodu/vnet/services/sshagent/sshagent.h
//
// The user's SSH agent for programs in the VM: which agent socket to use, and the forward that
// joins every guest connection to TCP port 23 of the second services address to that socket.
//
//   AgentSockets s = GetAgentSockets();                 // for the host-control method too
//   TAMS_ASSIGN_OR_RETURN(auto fwd, ListenHostSSHAgent(loop, stack, Services2IP4()));
//   ...
//   fwd->Close();                                       // at the network's end
//
// The socket comes from the `IdentityAgent` that the user's ssh client computes for the alias
// "tams" (vodu/util/sshconfig, so `Match` blocks and includes count as for ssh itself), else
// from the service's SSH_AUTH_SOCK.
//
// The forward is open to everything in the VM, containers included: the guest's own agent relay
// connects to it from the VM's address, and no credential that such a relay could present is
// out of a container's reach. A program in the VM can therefore ask the user's agent to sign
// with the user's keys, as ssh's own agent forwarding allows on a host the user logs in to.
//
// Contract:
// - `GetAgentSockets` never fails: a failed or timed-out configuration query is logged ("failed
//   to read ssh config", warning, field `error`) and counts as not configured.
// - `ListenHostSSHAgent` chooses the socket once (a later change reaches the guest after a
//   restart), logs "forwarding SSH agent" (field `sock`) and returns the unix NAT forward in
//   whole-agent-message mode; its errors are the listener's. With no socket at all the forward
//   still listens and closes each connection at once.
//
// Thread safety: any thread. `GetAgentSockets` may run concurrently; each call runs its own ssh.
#ifndef TAMS_VODU_VNET_SERVICES_SSHAGENT_SSHAGENT_H_
#define TAMS_VODU_VNET_SERVICES_SSHAGENT_SSHAGENT_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/stack/stack.h"
#include "vodu/vnet/relay/loop.h"
#include "vodu/vnet/tcpfwd/unixnat.h"

namespace vodu::vnet::services::sshagent {

inline constexpr uint16_t kAgentPort = 23;

struct AgentSockets {
  std::string SshConfig;  // IdentityAgent of "tams", quotes removed, "~/" expanded; or empty
  std::string Env;        // SSH_AUTH_SOCK when absolute; or empty
  std::string Preferred;  // SshConfig, else Env
  friend bool operator==(const AgentSockets&, const AgentSockets&) = default;
};

AgentSockets GetAgentSockets();

// The choice behind GetAgentSockets, from the configured value, the environment's value and the
// home directory.
AgentSockets ChooseAgentSockets(const std::string& configured, const std::string& env,
                                const std::string& home);

base::Result<std::unique_ptr<tcpfwd::UnixNATForward>> ListenHostSSHAgent(
    relay::EventLoop* loop, pkg::tcpip::stack::Stack* stack, const pkg::tcpip::Address& address);

}  // namespace vodu::vnet::services::sshagent

#endif  // TAMS_VODU_VNET_SERVICES_SSHAGENT_SSHAGENT_H_
