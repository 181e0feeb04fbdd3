#include "tests/guestlink/outside.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tests::guestlink {
namespace {

int Sh(const std::string& cmd) { return std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()); }

}  // namespace

std::string MakeOutside(Outside* net) {
  net->router = "tams-rt-" + std::to_string(getpid());
  net->outside = "tams-out-" + std::to_string(getpid());
  const std::string r = "ip -n " + net->router + " ";
  const std::string o = "ip -n " + net->outside + " ";
  const std::string rx = "ip netns exec " + net->router + " ";
  const std::string ox = "ip netns exec " + net->outside + " ";
  const std::string cmds[] = {
      "ip link set lo up",
      "sysctl -qw net.ipv4.ping_group_range='0 2147483647'",
      "ip netns add " + net->router,
      "ip netns add " + net->outside,
      "ip link add tif0 type veth peer name tif1 netns " + net->router,
      r + "link add tif2 type veth peer name tif3 netns " + net->outside,
      "ip addr add 198.51.100.1/24 dev tif0",
      "ip -6 addr add 2001:db8:1::1/64 dev tif0 nodad",
      // What leaves through tif0 carries whole checksums, as on a real network: a veth
      // otherwise hands the router partial ones, which its ICMP errors would then quote.
      "ethtool -K tif0 tx off",
      "ip link set tif0 up",
      "ip route add 203.0.113.0/24 via 198.51.100.2",
      "ip -6 route add 2001:db8:2::/64 via 2001:db8:1::2",
      "ip -6 route add 2001:db8:3::/64 via 2001:db8:1::2",
      r + "link set lo up",
      r + "addr add 198.51.100.2/24 dev tif1",
      r + "-6 addr add 2001:db8:1::2/64 dev tif1 nodad",
      r + "addr add 203.0.113.1/24 dev tif2",
      r + "-6 addr add 2001:db8:2::1/64 dev tif2 nodad",
      r + "link set tif1 up",
      r + "link set tif2 up",
      // Neighbours that do not answer fail fast, so that the router's host unreachable
      // errors come within a few hundred milliseconds.
      rx + "sysctl -qw net.ipv4.neigh.tif2.mcast_solicit=1",
      rx + "sysctl -qw net.ipv4.neigh.tif2.retrans_time_ms=100",
      rx + "sysctl -qw net.ipv6.neigh.tif2.mcast_solicit=1",
      rx + "sysctl -qw net.ipv6.neigh.tif2.retrans_time_ms=100",
      r + "-6 route add unreachable 2001:db8:3::/64",
      rx + "sysctl -qw net.ipv4.ip_forward=1",
      rx + "sysctl -qw net.ipv6.conf.all.forwarding=1",
      rx + "sysctl -qw net.ipv4.icmp_ratelimit=0",
      rx + "sysctl -qw net.ipv6.icmp.ratelimit=0",
      o + "link set lo up",
      o + "addr add 203.0.113.7/24 dev tif3",
      o + "-6 addr add 2001:db8:2::7/64 dev tif3 nodad",
      o + "link set tif3 up",
      o + "route add default via 203.0.113.1",
      o + "-6 route add default via 2001:db8:2::1",
      ox + "sysctl -qw net.ipv4.icmp_ratelimit=0",
      ox + "sysctl -qw net.ipv6.icmp.ratelimit=0",
  };
  for (const std::string& c : cmds) {
    if (Sh(c) != 0) return "set-up failed: " + c;
  }
  // The links are usable once the router reaches the outside on both families (veth carriers
  // and neighbour discovery can take a moment on a loaded machine).
  for (const char* ping : {"ping -c1 -W1 203.0.113.7", "ping -6 -c1 -W1 2001:db8:2::7"}) {
    bool ok = false;
    for (int i = 0; i < 20 && !ok; ++i) ok = Sh(rx + ping + " >/dev/null 2>&1") == 0;
    if (!ok) return std::string("set-up: the router does not reach the outside: ") + ping;
  }
  return "";
}

void RemoveOutside(const Outside& net) {
  for (const std::string& n : {net.router, net.outside}) {
    if (!n.empty()) Sh("ip netns del " + n);
  }
}

}  // namespace tests::guestlink
