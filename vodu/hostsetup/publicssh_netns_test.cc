// The "tams" alias end to end: the snippet and key that public SSH setup writes take OpenSSH's
// ssh, through the service executable's ssh-proxy-fdpass, to a real sshd on 127.0.0.1:32222
// that trusts the generated key. Everything runs in a network namespace of the test's own, so
// port 32222 of the host is never touched.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/fd.h"
#include "base/http/server.h"
#include "base/http/socket.h"
#include "base/jsonrpc/server.h"
#include "vodu/coredir/coredir.h"
#include "vodu/hostsetup/hostsetup.h"
#include "vodu/hostsetup/publicssh.h"
#include "vodu/testutil/testutil.h"
#include "vodu/util/run.h"
#include "vodu/util/sshconfig/sshconfig.h"

namespace vodu::hostsetup {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

TEST(PublicSshNetns, AliasReachesSshdThroughTheProxyCommand) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (access("/usr/sbin/sshd", X_OK) != 0) GTEST_SKIP() << "openssh-server is not installed";
  // This test binary holds only this test: the whole process moves to a namespace of its own.
  ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
  ASSERT_TRUE(util::Run({"ip", "link", "set", "lo", "up"}).has_value());

  TempDir tmp;
  const std::string home = tmp.path() + "/home";
  fs::create_directories(home + "/.tamsider/ssh");
  fs::create_directories(home + "/.tamsider/run");
  fs::create_directories(home + "/.ssh");
  coredir::SetHomeOverride(home);

  // The service's sockets that ssh-proxy-fdpass checks first: the control socket and a machine
  // manager that answers Ping.
  auto control = base::http::ListenUnix(home + "/.tamsider/run/vmcontrol.sock");
  ASSERT_TRUE(control.has_value());
  base::jsonrpc::Server rpc;
  rpc.Register("Ping", [](const base::jsonrpc::CallInfo&, const base::jsonrpc::Json&) {
    return base::Result<base::jsonrpc::Json>(nullptr);
  });
  base::http::Server mm({}, rpc.HttpHandler());
  auto mm_ln = base::http::ListenUnix(home + "/.tamsider/run/divadod.sock");
  ASSERT_TRUE(mm_ln.has_value());
  mm.Start(std::move(*mm_ln));

  HostSetupDeps d;
  d.home = home;
  d.service_exe = TAMS_VODU_EXE;
  d.extra_ssh_dir = home + "/.tamsider/ssh";
  d.user_ssh_dir = home + "/.ssh";
  d.read_ssh_key_for_host = [](const std::string&, const std::string&) {
    return base::Result<std::string>(std::string("tams"));
  };
  ASSERT_TRUE(SetupPublicSSH(d).has_value());

  // sshd on 127.0.0.1:32222 of this namespace, trusting the generated key and serving the
  // machines' host key the setup made (as the guest's server does), or another one.
  const std::string host_key = home + "/.tamsider/ssh/" + kMachinesHostKeyFile;
  const std::string other_key = tmp.path() + "/other_host_key";
  ASSERT_TRUE(
      util::Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other_key}).has_value());
  fs::copy_file(home + "/.tamsider/ssh/id_ed25519.pub", tmp.path() + "/authorized_keys");
  chmod((tmp.path() + "/authorized_keys").c_str(), 0600);
  fs::create_directories("/run/sshd");  // sshd's privilege separation directory
  auto sshd = [&](const std::string& key) {
    return std::vector<std::string>{"/usr/sbin/sshd",
                                    "-D",
                                    "-e",
                                    "-f",
                                    "/dev/null",
                                    "-o",
                                    "ListenAddress=127.0.0.1:32222",
                                    "-o",
                                    "HostKey=" + key,
                                    "-o",
                                    "AuthorizedKeysFile=" + tmp.path() + "/authorized_keys",
                                    "-o",
                                    "StrictModes=no",
                                    "-o",
                                    "PidFile=none",
                                    "-o",
                                    "PasswordAuthentication=no",
                                    "-o",
                                    "KbdInteractiveAuthentication=no",
                                    "-o",
                                    "PermitRootLogin=prohibit-password"};
  };
  auto wait_listening = [] {
    for (int i = 0; i < 200; ++i) {
      base::UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kSshPort);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return true;
      usleep(50 * 1000);
    }
    return false;
  };

  // The user's configuration includes the snippet by its absolute path, and the snippet names
  // the temporary home's files as they are.
  std::string cfg = ReadFile(home + "/.ssh/config").value_or("");
  ASSERT_THAT(cfg, ::testing::StartsWith("Include " + home + "/.tamsider/ssh/config\n\n"));
  std::string snippet = ReadFile(home + "/.tamsider/ssh/config").value_or("");
  ASSERT_EQ(snippet.find("~/.tamsider"), std::string::npos) << snippet;
  // No host-key option of the test's own: BatchMode takes only a host key the alias knows.
  WriteFile(tmp.path() + "/ssh_config", snippet);
  auto run_ssh = [&] {
    return util::RunCollect({"ssh", "-F", tmp.path() + "/ssh_config", "-o", "BatchMode=yes",
                             "root@tams", "echo", "reached-$((6*7))"});
  };
  util::ChildResult r, other;
  {
    testutil::SpawnedChild sshd_child(sshd(host_key));
    ASSERT_GT(sshd_child.pid(), 0);
    ASSERT_TRUE(wait_listening()) << "sshd does not listen on 127.0.0.1:32222";
    r = run_ssh();
  }
  {
    // A server with another host key in its place is refused.
    testutil::SpawnedChild sshd_child(sshd(other_key));
    ASSERT_GT(sshd_child.pid(), 0);
    ASSERT_TRUE(wait_listening()) << "sshd does not listen on 127.0.0.1:32222";
    other = run_ssh();
  }
  mm.Close();
  coredir::SetHomeOverride("");
  ASSERT_TRUE(r.status.has_value()) << r.output;
  EXPECT_THAT(r.output, ::testing::HasSubstr("reached-42"));
  EXPECT_FALSE(other.status.has_value()) << other.output;
  EXPECT_THAT(other.output, ::testing::HasSubstr("REMOTE HOST IDENTIFICATION HAS CHANGED"));
  EXPECT_THAT(other.output, ::testing::Not(::testing::HasSubstr("reached-42")));
}

}  // namespace
}  // namespace vodu::hostsetup
