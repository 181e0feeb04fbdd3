// The whole virtual network between two Linux kernels: the guest is the kernel in a test
// namespace behind the NAT link; the network's host sockets live in a namespace of this test
// process's own, which reaches an "outside" namespace only through a router
// (tests/guestlink/outside.h). What is checked here needs that router: the TTL a guest gives its
// packets leaves with them, and the router's time-exceeded errors reach the guest about its own
// probes (ICMP and UDP), with every checksum valid as tshark reads them. Needs root.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/guestlink/guest_link.h"
#include "tests/guestlink/outside.h"
#include "tests/support/wait.h"
#include "vodu/vnet/network.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/testutil/shell.h"
#include "vodu/vnet/testutil/snmp.h"

namespace vodu::vnet {
namespace {

namespace addr = pellitonaddr;
using tests::guestlink::GuestLink;
using tests::guestlink::GuestNamespace;
using testutil::Output;
using testutil::SnmpCounter;

std::string g_skip;
tests::guestlink::Outside g_net;

class NetworkOutsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    auto ns = GuestNamespace::Create({.mtu = 1500,
                                      .stack_mac = addr::kGatewayMAC,
                                      .guest_mac = addr::kGuestMAC,
                                      .static_neighbours = false});
    if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
    base::Result<Started> st = StartUnixgramPair(1500);
    ASSERT_TRUE(st) << st.error().message();
    net_ = std::move(st->network);
    gl_ = std::make_unique<GuestLink>(std::move(*ns), std::move(st->vm_end));
    dir_ = "/tmp/tams-outside-" + std::to_string(getpid());
    std::system(("mkdir -p " + dir_).c_str());
  }
  void TearDown() override {
    if (net_) net_->Close();
    gl_.reset();
    net_.reset();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  std::string In(const std::string& cmd) {
    return Output("ip netns exec " + gl_->ns().name() + " sh -c '" + cmd + "' 2>&1");
  }
  // Runs `cmd` in the guest while tcpdump records the guest's ICMP on its link; returns the
  // command's output. The capture lies in `pcap`.
  std::string Captured(const std::string& cmd, const std::string& pcap) {
    const std::string log = pcap + ".log", pid = pcap + ".pid";
    // `ip netns exec` becomes tcpdump: $! is its pid.
    std::system(("ip netns exec " + gl_->ns().name() +
                 " tcpdump -Z root --immediate-mode -U -n -i tams0 -w " + pcap +
                 " icmp or icmp6 >/dev/null 2>" + log + " & echo $! >" + pid)
                    .c_str());
    for (int i = 0;
         i < 100 && Output("cat " + log + " 2>/dev/null").find("listening") == std::string::npos;
         ++i) {
      usleep(50'000);
    }
    std::string out = In(cmd);
    usleep(300'000);
    std::system(("kill -INT $(cat " + pid + ") 2>/dev/null").c_str());
    for (int i = 0; i < 50 && Output("cat " + log).find("packets captured") == std::string::npos;
         ++i) {
      usleep(100'000);
    }
    return out;
  }

  std::unique_ptr<Network> net_;
  std::unique_ptr<GuestLink> gl_;
  std::string dir_;
};

// The guest's TTL leaves with its packets: the router sees TTL 3 on a ping sent with -t 3.
TEST_F(NetworkOutsideTest, TheGuestsTtlLeavesWithItsPing) {
  const std::string rx = "ip netns exec " + g_net.router + " ";
  const std::string file = dir_ + "/router.txt";
  std::system(("(" + rx + "timeout 10 tcpdump -n -v -c 1 -i tif1 icmp and src 198.51.100.1 >" +
               file + " 2>&1 &)")
                  .c_str());
  usleep(500'000);
  const std::string out = In("ping -c 1 -W 3 -t 3 203.0.113.7");
  EXPECT_NE(out.find("1 received"), std::string::npos) << out;
  std::string seen;
  for (int i = 0; i < 50 && seen.find("ttl") == std::string::npos; ++i) {
    usleep(100'000);
    seen = Output("cat " + file);
  }
  EXPECT_NE(seen.find("ttl 3,"), std::string::npos) << seen;
}

// traceroute with ICMP, UDP (the default) and UDP to port 53 (-U): the first hop is the
// router's time-exceeded error, the second the outside host itself; tshark finds every
// checksum of what reached the guest valid, the quoted ones included, and the quoted probes
// come from the guest's own address.
TEST_F(NetworkOutsideTest, TracerouteSeesTheRouterAndTheDestination) {
  if (In("command -v traceroute >/dev/null && echo ok") != "ok\n") {
    GTEST_SKIP() << "traceroute is not installed";
  }
  const bool tshark = std::system("command -v tshark >/dev/null 2>&1") == 0;
  struct Case {
    const char* name;
    const char* flags;
  } cases[] = {{"ICMP", "-I"}, {"UDP", ""}, {"UDP to port 53", "-U"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pcap = dir_ + "/trace" + c.flags + ".pcap";
    const std::string out =
        Captured(std::string("traceroute -n -q 1 -w 2 -m 3 ") + c.flags + " 203.0.113.7", pcap);
    EXPECT_NE(out.find(" 1  198.51.100.2 "), std::string::npos) << out;
    EXPECT_NE(out.find(" 2  203.0.113.7 "), std::string::npos) << out;
    if (!tshark) continue;
    // Every time-exceeded message: its own and its quote's checksums, and the quoted source.
    const std::string fields =
        Output("tshark -r " + pcap +
               " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -Y icmp.type==11"
               " -T fields -E separator=# -e icmp.checksum.status -e ip.checksum.status"
               " -e udp.checksum.status -e ip.src 2>/dev/null");
    ASSERT_FALSE(fields.empty()) << "no time-exceeded message captured";
    size_t lines = 0;
    for (size_t at = 0; at < fields.size();) {
      size_t nl = fields.find('\n', at);
      if (nl == std::string::npos) nl = fields.size();
      const std::string line = fields.substr(at, nl - at);
      at = nl + 1;
      if (line.empty()) continue;
      lines++;
      SCOPED_TRACE(line);
      // Per field, the layers from the outer one in: ICMP, IP and UDP checksum statuses (1
      // "good", 0 "bad", 2 "unverified"), then the IP sources.
      std::vector<std::string> f;
      for (size_t from = 0;;) {
        const size_t hash = line.find('#', from);
        f.push_back(line.substr(from, hash - from));
        if (hash == std::string::npos) break;
        from = hash + 1;
      }
      ASSERT_EQ(f.size(), 4u);
      EXPECT_EQ(f[0].substr(0, 1), "1") << "ICMP checksum";
      EXPECT_EQ(f[1], "1,1") << "IP header checksums";
      for (int i = 0; i < 3; ++i) EXPECT_EQ(f[i].find('0'), std::string::npos) << "bad checksum";
      EXPECT_EQ(f[3], "198.51.100.2,198.19.248.2") << "quoted source";
      if (std::string(c.name) != "ICMP") {
        EXPECT_EQ(f[2], "1") << "quoted UDP checksum";
      }
    }
    EXPECT_GE(lines, 1u);
  }
  const std::string snmp = In("cat /proc/net/snmp");
  EXPECT_EQ(SnmpCounter(snmp, "Icmp", "InCsumErrors"), 0) << snmp;
  EXPECT_EQ(SnmpCounter(snmp, "Ip", "InHdrErrors"), 0) << snmp;
}

// The guest's TCP connections to outside addresses, each answered as the host's own dial ended:
// data both ways, a refusal, or the unreachable message of the family that the network built
// from the dial's error.
TEST_F(NetworkOutsideTest, GuestConnectionsEndAsTheHostsDialDid) {
  const std::string ox = "ip netns exec " + g_net.outside + " ";
  std::system(("(" + ox + "timeout 30 socat TCP6-LISTEN:8080,ipv6only=0,fork,reuseaddr " +
               "SYSTEM:'echo from-outside' >/dev/null 2>&1 &)")
                  .c_str());
  ASSERT_TRUE(tests::support::WaitListeningInNetns(g_net.outside, "tcp", 8080));
  struct Case {
    const char* name;
    const char* target;  // socat's address
    const char* want;    // in socat's output
  } cases[] = {
      {"IPv4 server", "TCP4:203.0.113.7:8080", "from-outside"},
      {"IPv6 server", "TCP6:[2001:db8:2::7]:8080", "from-outside"},
      {"IPv4 closed port", "TCP4:203.0.113.7:1", "Connection refused"},
      {"IPv6 closed port", "TCP6:[2001:db8:2::7]:1", "Connection refused"},
      {"IPv4 without a route on the host", "TCP4:192.0.2.9:80", "Network is unreachable"},
      {"IPv6 without a route on the host", "TCP6:[2001:db8:4::1]:80", "Network is unreachable"},
      {"IPv6 the router rejects", "TCP6:[2001:db8:3::1]:80", "Network is unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = In(std::string("socat -T 5 - ") + c.target + " </dev/null");
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
  }
  const std::string snmp = In("cat /proc/net/snmp");
  EXPECT_EQ(SnmpCounter(snmp, "Icmp", "InCsumErrors"), 0) << snmp;
}

}  // namespace
}  // namespace vodu::vnet

// The network's host sockets must reach only the test's namespaces: the whole process moves to
// a network namespace of its own before any thread starts.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using vodu::vnet::g_skip;
  if (geteuid() != 0) {
    g_skip = "needs root for network namespaces";
  } else if (unshare(CLONE_NEWNET) != 0) {
    g_skip = "cannot make a network namespace";
  } else if (std::system("command -v ip >/dev/null && command -v tcpdump >/dev/null") != 0) {
    g_skip = "iproute2 or tcpdump is not installed";
  } else {
    g_skip = tests::guestlink::MakeOutside(&vodu::vnet::g_net);
  }
  const int rc = RUN_ALL_TESTS();
  tests::guestlink::RemoveOutside(vodu::vnet::g_net);
  return rc;
}
