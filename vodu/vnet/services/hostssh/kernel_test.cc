// The host SSH server on the user-mode stack with the Linux kernel as the guest: OpenSSH's ssh,
// ssh-keyscan and tmux in the guest namespace connect to 198.19.248.201:22; a small libssh client
// sends the signal requests that OpenSSH never sends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tests/guestlink/guest_link.h"
#include "vodu/testutil/testutil.h"
#include "vodu/vnet/network.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/services/hostssh/hostssh.h"
#include "vodu/vnet/services/hostssh/keys.h"
#include "vodu/vnet/testutil/shell.h"

namespace vodu::vnet::services::hostssh {
namespace {

namespace addr = pellitonaddr;
using namespace std::chrono_literals;
using tests::guestlink::GuestLink;
using tests::guestlink::GuestNamespace;

struct RunResult {
  int status;
  std::string out;
};

class HostSshKernelTest : public ::testing::Test {
 protected:
  HostSshKernelTest() : home_env_("HOME", home_.path()) {}

  void SetUp() override {
    auto ns = GuestNamespace::Create({.mtu = 1500,
                                      .vnet_header = false,
                                      .stack_mac = addr::kGatewayMAC,
                                      .guest_mac = addr::kGuestMAC,
                                      .static_neighbours = false});
    if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
    for (const char* tool : {"ssh", "ssh-keyscan", "ssh-keygen", "tmux"}) {
      if (ns->Exec(std::string("sh -c 'command -v ") + tool + " >/dev/null'") != 0) {
        GTEST_SKIP() << tool << " is not installed (openssh-client, tmux)";
      }
    }
    auto st = StartUnixgramPair(1500);
    ASSERT_TRUE(st) << st.error().message();
    net_ = std::move(st->network);
    gl_ = std::make_unique<GuestLink>(std::move(*ns), std::move(st->vm_end));
    Listen();
    key_ = home_.path() + "/.tamsider/ssh/" + kGuestKeyFile;
    ssh_ =
        "ssh -n -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
        "-o ConnectTimeout=10 -o LogLevel=ERROR -i " +
        key_ + " ";
  }
  void TearDown() override {
    if (srv_) srv_->Close();
    srv_.reset();
    if (net_) net_->Close();
    gl_.reset();
    net_.reset();
  }
  void Listen() {
    auto srv = ListenHostSSH(net_->Stack(), addr::Services2IP4());
    ASSERT_TRUE(srv) << srv.error().message();
    srv_ = std::move(*srv);
  }
  // Runs a script in the guest namespace; its output with errors.
  RunResult Guest(const std::string& script) {
    std::string file = home_.path() + "/script.sh";
    std::ofstream(file) << script << "\n";
    std::string out = testutil::Output("ip netns exec " + gl_->ns().name() + " sh " + file +
                                       " 2>&1; echo \"status=$?\"");
    size_t at = out.rfind("status=");
    return {std::stoi(out.substr(at + 7)), out.substr(0, at)};
  }

  vodu::testutil::TempDir home_;
  vodu::testutil::ScopedEnv home_env_;
  std::unique_ptr<Network> net_;
  std::unique_ptr<GuestLink> gl_;
  std::unique_ptr<HostSSHServer> srv_;
  std::string key_, ssh_;
};

TEST_F(HostSshKernelTest, OpenSshClientRunsCommandsWithTheProvisionedKey) {
  struct Case {
    const char* name;
    std::string script;
    int status;
    std::string out;
  } cases[] = {
      {"shell command and its status", ssh_ + "x@198.19.248.201 'echo hi; exit 3'", 3, "hi\n"},
      {"standard error apart", ssh_ + "x@198.19.248.201 'echo out; echo err >&2' 2>/dev/null", 0,
       "out\n"},
      {"standard input",
       "echo abc | " + std::string(ssh_).replace(ssh_.find("-n "), 3, "") +
           "x@198.19.248.201 'tr a-z A-Z'",
       0, "ABC\n"},
      {"large input arrives whole",
       "head -c 3000000 /dev/zero | " + std::string(ssh_).replace(ssh_.find("-n "), 3, "") +
           "x@198.19.248.201 'wc -c'",
       0, "3000000\n"},
      {"fixed SSH_CONNECTION, PWD is home",
       ssh_ + "-o SetEnv=SSH_CONNECTION=forged x@198.19.248.201 'echo $SSH_CONNECTION; echo $PWD'",
       0, "::1 0 ::1 22\n" + home_.path() + "\n"},
      {"raw command with metadata",
       ssh_ + "-o "
              "SetEnv=__TAMS_CMETA='{\\\"RAWCOMMAND\\\":true,\\\"argv0\\\":\\\"x\\\",\\\"pwd\\\":"
              "\\\"/tmp\\\"}' "
              "x@198.19.248.201 '[\"/bin/sh\",\"-c\",\"tr \\\\\\\\0 \\\\  </proc/$$/cmdline; echo; "
              "pwd; env | grep -c __TAMS_CMETA\"]'",
       1 /* grep -c counted no __TAMS_CMETA */,
       "x -c tr \\\\0 \\  </proc/$$/cmdline; echo; pwd; env | grep -c __TAMS_CMETA \n/tmp\n0\n"},
      {"raw /bin/echo",
       ssh_ + "-o "
              "SetEnv=__TAMS_CMETA='{\\\"rawcommand\\\":true,\\\"argv0\\\":\\\"x\\\",\\\"pwd\\\":"
              "\\\"/tmp\\\"}' "
              "x@198.19.248.201 '[\"/bin/echo\",\"hi\"]'",
       0, "hi\n"},
      {"missing working directory becomes /",
       ssh_ + "-o SetEnv=__TAMS_CMETA='{\\\"pwd\\\":\\\"/no/such/dir\\\"}' x@198.19.248.201 'pwd; "
              "echo $PWD'",
       0, "/\n/\n"},
      {"TERM from the client without a pty",
       ssh_ + "-o SetEnv=TERM=vt100 x@198.19.248.201 'echo $TERM'", 0, "vt100\n"},
      {"pty with no stream on it",
       std::string(ssh_).replace(ssh_.find("-n "), 3, "-tt ") +
           "-o SetEnv=__TAMS_CMETA='{}' x@198.19.248.201 'echo never' </dev/null",
       1, "no standard stream on the pseudo-terminal for the controlling terminal\r\n"},
      {"metadata that is not JSON",
       ssh_ + "-o SetEnv=__TAMS_CMETA=nojson x@198.19.248.201 'echo never'", 1,
       "parse command metadata: not valid JSON\r\n"},
      {"raw command that is not an array",
       ssh_ + "-o SetEnv=__TAMS_CMETA='{\\\"rawcommand\\\":true}' x@198.19.248.201 'ls'", 1,
       "parse raw command: not valid JSON\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Guest(c.script);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(HostSshKernelTest, KeysOutsideAuthorizedKeysAreRefused) {
  std::string other = home_.path() + "/other_key";
  RunResult gen = Guest("ssh-keygen -q -t ed25519 -N '' -f " + other);
  ASSERT_EQ(gen.status, 0) << gen.out;
  RunResult r = Guest(std::string(ssh_).replace(ssh_.find(key_), key_.size(), other) +
                      "x@198.19.248.201 'echo in'");
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_NE(r.out.find("Permission denied"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("in\n"), std::string::npos);
  // No key at all: "none" and passwords are not methods of this server.
  RunResult none = Guest(
      "ssh -n -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
      "-o PubkeyAuthentication=no x@198.19.248.201 'echo in'");
  EXPECT_EQ(none.status, 255) << none.out;
  EXPECT_NE(none.out.find("Permission denied (publickey)"), std::string::npos) << none.out;
}

TEST_F(HostSshKernelTest, ClientThatGoesAwayHangsUpTheProcessGroup) {
  std::string pidfile = home_.path() + "/remote.pid";
  // The remote shell and a child of it in the same group; the client is killed mid-run.
  RunResult r = Guest(std::string(ssh_).replace(ssh_.find("-n "), 3, "-tt ") +
                      "x@198.19.248.201 'sleep 300 & echo $! > " + pidfile +
                      "; wait' </dev/null >/dev/null & pid=$!; "
                      "for i in $(seq 100); do [ -s " +
                      pidfile +
                      " ] && break; sleep 0.1; done; "
                      "kill -9 $pid");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string pid = testutil::Output("cat " + pidfile);
  ASSERT_FALSE(pid.empty());
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::this_thread::sleep_for(100ms);
    gone = kill(std::stoi(pid), 0) != 0;
  }
  EXPECT_TRUE(gone) << "the remote process " << pid << " survived its client";
}

TEST_F(HostSshKernelTest, LargeOutputArrivesWhole) {
  RunResult r = Guest(ssh_ + "x@198.19.248.201 'seq 200000' | md5sum; seq 200000 | md5sum");
  ASSERT_EQ(r.status, 0) << r.out;
  size_t nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(0, nl + 1), r.out.substr(nl + 1)) << r.out;
}

TEST_F(HostSshKernelTest, HostKeyStaysTheSameAcrossRestarts) {
  RunResult first = Guest("ssh-keyscan -T 10 198.19.248.201 2>/dev/null");
  ASSERT_EQ(first.status, 0) << first.out;
  TearDown();
  SetUp();
  RunResult second = Guest("ssh-keyscan -T 10 198.19.248.201 2>/dev/null");
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(first.out, second.out);
  EXPECT_NE(first.out.find("198.19.248.201 ssh-ed25519 "), std::string::npos) << first.out;
  struct stat st {};
  ASSERT_EQ(stat((home_.path() + "/.tamsider/ssh/" + kHostKeyFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HostSshKernelTest, SignalsReachTheProcess) {
  RunResult r = Guest(std::string(SIGNAL_CLIENT) + " 198.19.248.201 22 " + key_ +
                      " 'trap \"echo got-int\" INT; trap \"echo got-usr1\" USR1; echo ready; "
                      "while :; do sleep 0.1; done' ready INT got-int USR1 got-usr1 TERM");
  EXPECT_NE(r.out.find("ready\ngot-int\ngot-usr1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("exit=4294967295"), std::string::npos) << r.out;  // ended by TERM
  RunResult k = Guest(std::string(SIGNAL_CLIENT) + " 198.19.248.201 22 " + key_ + " 'kill -9 $$'");
  EXPECT_NE(k.out.find("exit=4294967295"), std::string::npos) << k.out;
}

TEST_F(HostSshKernelTest, TerminalFollowsTmuxResizeAndTakesTermFromThePtyRequest) {
  std::string sock = "tams-hostssh-" + std::to_string(getpid());
  std::string log = home_.path() + "/pane.txt";
  std::string remote = "echo TERM=$TERM; stty size; sleep 4; stty size; sleep 30";
  std::string inner = "TERM=vt220 " + std::string(ssh_).replace(ssh_.find("-n "), 3, "-tt ") +
                      "x@198.19.248.201 '" + remote + "' > " + log;
  std::ofstream(home_.path() + "/inner.sh") << inner << "\n";
  RunResult start =
      Guest("tmux -L " + sock + " new-session -d -x 100 -y 30 'sh " + home_.path() + "/inner.sh'");
  ASSERT_EQ(start.status, 0) << start.out;
  std::string text;
  for (int i = 0; i < 100 && text.find("30 100") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    text = testutil::Output("cat " + log);
  }
  EXPECT_NE(text.find("TERM=vt220"), std::string::npos) << text;
  EXPECT_NE(text.find("30 100"), std::string::npos) << text;
  (void)Guest("tmux -L " + sock + " resize-window -x 120 -y 40");
  for (int i = 0; i < 100 && text.find("40 120") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    text = testutil::Output("cat " + log);
  }
  EXPECT_NE(text.find("40 120"), std::string::npos) << text;
  (void)Guest("tmux -L " + sock + " kill-server");
}

}  // namespace
}  // namespace vodu::vnet::services::hostssh
