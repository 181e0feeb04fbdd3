// The default-route probes in network namespaces the test makes: none without a network, the
// route's local address with one. Connecting a UDP socket sends nothing, so no traffic leaves.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "vodu/vnet/netutil/netutil.h"

namespace vodu::vnet::netutil {
namespace {

// Runs the probes in a child process inside a new network namespace set up by `setup` (shell
// commands); returns "v4|v6" with "-" for none.
std::string ProbeIn(const std::string& setup) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    if (unshare(CLONE_NEWNET) != 0) _exit(3);
    if (!setup.empty() &&
        std::system(("{ set -e; " + setup + "; } >/dev/null 2>&1").c_str()) != 0) {
      _exit(4);
    }
    auto a4 = GetDefaultAddress4();
    auto a6 = GetDefaultAddress6();
    std::string out = (a4 ? a4->String() : "-") + "|" + (a6 ? a6->String() : "-");
    if (write(p[1], out.data(), out.size()) < 0) _exit(5);
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed: " + std::to_string(WEXITSTATUS(status));
  }
  return out;
}

class NetutilNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (std::system("ip -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "iproute2 is not installed";
  }
};

TEST_F(NetutilNetnsTest, ProbesFollowTheDefaultRoutes) {
  struct Case {
    const char* name;
    std::string setup;
    std::string want;
  };
  const std::string dummy =
      "ip link add tams0 type veth peer name tams1; ip link set lo up; "
      "ip link set tams1 up; ip link set tams0 up; "
      "ip addr add 198.51.100.7/24 dev tams0; "
      "ip -6 addr add 2001:db8:5::7/64 dev tams0 nodad; ";
  const Case cases[] = {
      {"no network", "", "-|-"},
      {"loopback only", "ip link set lo up", "-|-"},
      {"IPv4 only", dummy + "ip route add default via 198.51.100.1 dev tams0", "198.51.100.7|-"},
      {"both",
       dummy + "ip route add default via 198.51.100.1 dev tams0; "
               "ip -6 route add default via 2001:db8:5::1 dev tams0",
       "198.51.100.7|2001:db8:5::7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProbeIn(c.setup), c.want);
  }
}

}  // namespace
}  // namespace vodu::vnet::netutil
