/*
 * Decides which host agent socket serves the guest and starts the forward to it. GetAgentSockets
 * collects the ssh configuration, the environment and, when needed, the home directory, and hands
 * them to ChooseAgentSockets, which touches no outside state. ListenHostSSHAgent uses only the
 * preferred result.
 */
#include "vodu/vnet/services/sshagent/sshagent.h"

#include <cstdlib>

#include "base/log.h"
#include "vodu/coredir/coredir.h"
#include "vodu/util/sshconfig/sshconfig.h"

namespace vodu::vnet::services::sshagent {

AgentSockets ChooseAgentSockets(const std::string& configured, const std::string& env,
                                const std::string& home) {
  AgentSockets s;
  // A relative value such as "a.sock" leaves Env empty.
  if (!env.empty() && env[0] == '/') s.Env = env;
  std::string v = configured;
  size_t b = v.find_first_not_of('"');
  // For ""/s"" the first other character is at 2 and the last at 3, so substr(2, 2) gives "/s". A
  // value of quotes alone becomes empty.
  v = b == std::string::npos ? std::string() : v.substr(b, v.find_last_not_of('"') - b + 1);
  if (v.starts_with("~/")) v = home + v.substr(1);
  s.SshConfig = v;
  s.Preferred = s.SshConfig.empty() ? s.Env : s.SshConfig;
  return s;
}

AgentSockets GetAgentSockets() {
  const char* env = getenv("SSH_AUTH_SOCK");
  std::string configured;
  auto v = util::sshconfig::ReadKeyForHost("tams", "IdentityAgent");
  if (v) {
    configured = *v;
  } else {
    base::LogWarn("failed to read ssh config", {{"error", v.error().message()}});
  }
  // The home directory is needed only for a "~/" value.
  // Without one, a "~" value cannot name a socket: the environment's is used.
  std::string home;
  if (configured.find('~') != std::string::npos) {
    base::Result<std::string> found = coredir::HomeDir();
    if (found) {
      home = std::move(*found);
    } else {
      base::LogWarn("failed to read ssh config", {{"error", found.error().message()}});
      // With an empty home, "~/x" would turn into "/x"; clearing the value selects the
      // environment's socket instead.
      configured.clear();
    }
  }
  return ChooseAgentSockets(configured, env ? env : "", home);
}

base::Result<std::unique_ptr<tcpfwd::UnixNATForward>> ListenHostSSHAgent(
    relay::EventLoop* loop, pkg::tcpip::stack::Stack* stack, const pkg::tcpip::Address& address) {
  std::string sock = GetAgentSockets().Preferred;
  base::LogInfo("forwarding SSH agent", {{"sock", sock}});
  return tcpfwd::ListenUnixNATForward(loop, stack, sock, {0, address, kAgentPort},
                                      tcpfwd::UnixNATMode::kAgentMessages);
}

}  // namespace vodu::vnet::services::sshagent
