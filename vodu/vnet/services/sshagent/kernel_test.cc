// The SSH-agent forward with the Linux kernel as the guest: a host ssh-agent holding one key,
// reached from the guest namespace through 198.19.248.201:23 with socat and ssh-add.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/guestlink/guest_link.h"
#include "tests/support/wait.h"
#include "vodu/testutil/testutil.h"
#include "vodu/vnet/network.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/relay/loop.h"
#include "vodu/vnet/services/sshagent/sshagent.h"
#include "vodu/vnet/testutil/shell.h"

namespace vodu::vnet::services::sshagent {
namespace {

namespace addr = pellitonaddr;
using tests::guestlink::GuestLink;
using tests::guestlink::GuestNamespace;

// A request runs from ssh-add in the guest to a unix socket held by socat, over TCP into the
// virtual stack, through the forward and on to the host agent. The test passes only if the key
// comes back along the whole chain. A missing namespace or tool skips it instead of failing it.
TEST(SshAgentKernelTest, GuestListsTheHostAgentsKey) {
  auto ns = GuestNamespace::Create({.mtu = 1500,
                                    .vnet_header = false,
                                    .stack_mac = addr::kGatewayMAC,
                                    .guest_mac = addr::kGuestMAC,
                                    .static_neighbours = false});
  if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
  for (const char* tool : {"ssh-agent", "ssh-add", "ssh-keygen", "socat"}) {
    if (ns->Exec(std::string("sh -c 'command -v ") + tool + " >/dev/null'") != 0) {
      GTEST_SKIP() << tool << " is not installed (openssh-client, socat)";
    }
  }
  vodu::testutil::TempDir dir;
  const std::string agent_sock = dir.path() + "/agent.sock";
  const std::string key = dir.path() + "/id";
  // The empty passphrase keeps the later ssh-add from prompting. The comment given with -C is the
  // text searched for in the guest's listing.
  ASSERT_EQ(system(("ssh-keygen -q -t ed25519 -N '' -C tams-agent-test -f " + key).c_str()), 0);
  pid_t agent = fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    // -D keeps the agent in the foreground, so the pid from fork is the agent itself and the kill
    // and waitpid at the end reach it.
    execlp("ssh-agent", "ssh-agent", "-D", "-a", agent_sock.c_str(), nullptr);
    // Reached only when exec fails; _exit ends the child without running the test program's exit
    // handlers.
    _exit(127);
  }
  // The agent creates its socket some time after the fork. The wait is bounded at 100 times 20 ms,
  // about 2 s.
  for (int i = 0; i < 100 && access(agent_sock.c_str(), F_OK) != 0; ++i) usleep(20000);
  ASSERT_EQ(system(("SSH_AUTH_SOCK=" + agent_sock + " ssh-add -q " + key).c_str()), 0);

  // The query finds no IdentityAgent for the alias (an empty configuration), so the
  // environment's socket is the one forwarded.
  std::ofstream(dir.path() + "/config") << "";
  std::ofstream(dir.path() + "/ssh")
      << "#!/bin/sh\nexec /usr/bin/ssh -F " << dir.path() << "/config \"$@\"\n";
  chmod((dir.path() + "/ssh").c_str(), 0755);
  vodu::testutil::ScopedEnv path("PATH", dir.path() + ":" + std::string(getenv("PATH")));
  // The wrapper, PATH and this variable must be in place before ListenHostSSHAgent, which reads
  // the configuration and environment once.
  vodu::testutil::ScopedEnv sock("SSH_AUTH_SOCK", agent_sock);

  auto st = StartUnixgramPair(1500);
  ASSERT_TRUE(st) << st.error().message();
  std::unique_ptr<Network> net = std::move(st->network);
  {
    // The inner scope destroys the guest link and the loops before the network is closed.
    GuestLink gl(std::move(*ns), std::move(st->vm_end));
    auto loops = relay::Loops::Create(1, base::Clock::Real());
    ASSERT_TRUE(loops);
    auto fwd = ListenHostSSHAgent((*loops)->At(0), net->Stack(), addr::Services2IP4());
    ASSERT_TRUE(fwd) << fwd.error().message();
    std::string guest_sock = dir.path() + "/g.sock";
    // The time limit ends socat even if the test stops early, and fork lets it serve more than one
    // connection.
    gl.ns().Spawn("timeout 20 socat UNIX-LISTEN:" + guest_sock + ",fork TCP:198.19.248.201:23");
    ASSERT_TRUE(tests::support::Eventually([&] { return access(guest_sock.c_str(), F_OK) == 0; },
                                           std::chrono::seconds(2), std::chrono::milliseconds(20)))
        << "socat never made " << guest_sock;
    std::string out = testutil::Output("ip netns exec " + gl.ns().name() +
                                       " sh -c 'SSH_AUTH_SOCK=" + guest_sock + " ssh-add -l' 2>&1");
    EXPECT_NE(out.find("tams-agent-test (ED25519)"), std::string::npos) << out;
    std::string fp = testutil::Output("ssh-keygen -lf " + key + ".pub");
    // Both tools print size, fingerprint, comment and type in one format, so equality shows that
    // the agent lists exactly this key and nothing else.
    EXPECT_EQ(out, fp);
    (void)(*fwd)->Close();
  }
  net->Close();
  kill(agent, SIGTERM);
  waitpid(agent, nullptr, 0);
}

}  // namespace
}  // namespace vodu::vnet::services::sshagent
