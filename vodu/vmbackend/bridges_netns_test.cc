// The VM network's host bridges on the native bridge, end to end: this process runs in a network
// namespace of its own (made in main) as the host, where the bridges' TAP devices appear; each of
// the VM's two bridge links leads to a guest namespace (the kernel behind the guest test link's
// relay), as the VM's second and third network devices would.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/tap/tap.h"
#include "tests/guestlink/guest_link.h"
#include "vodu/vmbackend/network.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/testutil/shell.h"
#include "vodu/vzf/brnet.h"

namespace vodu::vmbackend {
namespace {

namespace addr = vnet::pellitonaddr;
using tests::guestlink::GuestLink;
using tests::guestlink::GuestNamespace;

const char* g_skip = nullptr;

using vnet::testutil::Output;

// Pings from this namespace until one answer (the first may wait for ARP).
bool PingOk(const std::string& target) {
  for (int i = 0; i < 3; i++) {
    if (std::system(("ping -c 1 -W 2 " + target + " >/dev/null").c_str()) == 0) return true;
  }
  return false;
}

// A guest namespace on one of the VM's links, with the MAC address the bridge expects of the
// guest and one more address on its link.
std::unique_ptr<GuestLink> StartGuest(base::UniqueFd link, const char* mac,
                                      const std::string& address) {
  auto ns = GuestNamespace::Create({.guest_mac = mac, .static_neighbours = false});
  EXPECT_TRUE(ns) << ns.error().message();
  if (!ns) return nullptr;
  EXPECT_EQ(ns->Exec("ip addr add " + address + " dev tams0"), 0);
  return std::make_unique<GuestLink>(std::move(*ns), std::move(link));
}

TEST(LinkNetworkNativeBridgesTest, GuestLinksReachTheHostThroughTheirBridges) {
  if (g_skip) GTEST_SKIP() << g_skip;
  vnet::NetworkOptions o;
  o.bridges.swext = vzf::NativeSwext();
  o.bridges.bridge_setting = [] { return true; };
  auto made = LinkNetwork::Create(2, o);
  ASSERT_TRUE(made) << made.error().message();
  std::shared_ptr<LinkNetwork> net = *made;
  std::vector<base::UniqueFd> links = net->TakeGuestFds();
  ASSERT_EQ(links.size(), 3u);

  // The machine host bridge on the second link: 198.19.249.3 on the host, the guest behind it.
  std::unique_ptr<GuestLink> machine =
      StartGuest(std::move(links[1]), addr::kBrMacRadaGuest, "198.19.249.2/24");
  ASSERT_TRUE(machine);
  ASSERT_TRUE(net->CreateRadaMachineHostBridge());
  const std::string tap = platform::tap::TapNameForUuid(addr::kBridgeUUID);
  EXPECT_NE(Output("ip -4 addr show dev " + tap).find("198.19.249.3/24"), std::string::npos);
  EXPECT_TRUE(PingOk("198.19.249.2"));
  // Its IPv6 subnet: the host's address and route on the TAP; the guest's address answers ping,
  // found through the guest's own neighbour advertisement (it lies outside the bridge's reply
  // prefix). A target inside that prefix the bridge answers itself with the guest's MAC
  // address; one outside it that the guest does not hold gets no answer.
  ASSERT_EQ(machine->ns().Exec(std::string("ip -6 addr add ") + addr::kBridgeMachineIP6 +
                               "/64 dev tams0 nodad"),
            0);
  EXPECT_NE(Output("ip -6 addr show dev " + tap).find("fd07:b51a:cc66:0:a617:db5e:ab7:e9f1/64"),
            std::string::npos)
      << Output("ip -6 addr show dev " + tap);
  EXPECT_NE(Output("ip -6 route show fd07:b51a:cc66::/64").find("dev " + tap), std::string::npos);
  EXPECT_TRUE(PingOk(addr::kBridgeMachineIP6));
  if (std::system("command -v ndisc6 >/dev/null") == 0) {
    const std::string in =
        Output("ndisc6 -1 -n -r 2 -w 1000 fd07:b51a:cc66:0:a617:db5e:0:7 " + tap);
    EXPECT_NE(in.find("DA:9B:D0:54:E0:02"), std::string::npos) << in;
    const std::string out = Output("ndisc6 -1 -n -r 2 -w 1000 fd07:b51a:cc66::99 " + tap);
    EXPECT_EQ(out.find("DA:9B:D0:54:E0:02"), std::string::npos) << out;
  }

  // A Docker network with IPv4 and IPv6 on the third link, in the router's first slot: the
  // guest speaks from that slot's MAC address. The host finds the guest's IPv6 address through
  // the bridge's answers to its neighbour solicitations, and the guest the host's through the
  // host's own.
  std::unique_ptr<GuestLink> docker =
      StartGuest(std::move(links[2]), "da:9b:d0:54:e2:80", "10.251.81.1/24");
  ASSERT_TRUE(docker);
  ASSERT_EQ(docker->ns().Exec("ip -6 addr add fd77:5:6:7::1/64 dev tams0 nodad"), 0);
  sgtypes::DockerBridgeConfig c{"10.251.81.0/24", "10.251.81.1", "fd77:5:6:7::/64", "br-test"};
  base::Result<int> slot = net->vnet()->Bridges().AddVlanBridge(c);
  ASSERT_TRUE(slot) << slot.error().message();
  EXPECT_EQ(*slot, 0);
  const std::string vlan_tap = platform::tap::TapNameForUuid(vnet::deriveBridgeConfigUuid(c));
  EXPECT_NE(Output("ip -4 addr show dev " + vlan_tap).find("10.251.81.0/24"), std::string::npos);
  EXPECT_NE(Output("ip -6 addr show dev " + vlan_tap).find("fd77:5:6:7:ffff:ffff:ffff:fffe/64"),
            std::string::npos);
  EXPECT_NE(Output("ip -6 route show fd77:5:6:7::/64").find("dev " + vlan_tap), std::string::npos);
  EXPECT_TRUE(PingOk("10.251.81.1"));
  EXPECT_TRUE(PingOk("fd77:5:6:7::1"));
  // The bridge answers for every address of the subnet with the guest's slot address, also
  // for one that no container holds (the guest never sees those solicitations).
  EXPECT_NE(Output("ip -6 neigh show fd77:5:6:7::1 dev " + vlan_tap).find("da:9b:d0:54:e2:80"),
            std::string::npos);
  if (std::system("command -v ndisc6 >/dev/null") == 0) {
    const std::string nd = Output("ndisc6 -1 -n -r 2 -w 1000 fd77:5:6:7::99 " + vlan_tap);
    EXPECT_NE(nd.find("DA:9B:D0:54:E2:80"), std::string::npos) << nd;
  }

  // Removing it takes its interface and both routes away; the machine bridge stays.
  ASSERT_TRUE(net->vnet()->Bridges().RemoveVlanBridge(c));
  EXPECT_EQ(Output("ip link show " + vlan_tap + " 2>/dev/null"), "");
  EXPECT_EQ(Output("ip -6 route show fd77:5:6:7::/64"), "");
  EXPECT_TRUE(PingOk("198.19.249.2"));
  EXPECT_TRUE(PingOk(addr::kBridgeMachineIP6));

  // Closing the network ends the machine bridge with it.
  net->Close();
  EXPECT_EQ(Output("ip link show " + tap + " 2>/dev/null"), "");
}

}  // namespace
}  // namespace vodu::vmbackend

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using vodu::vmbackend::g_skip;
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) {
    g_skip = "needs root and /dev/net/tun";
  } else if (unshare(CLONE_NEWNET) != 0) {
    g_skip = "cannot make a network namespace";
  } else if (std::system("command -v ip >/dev/null && command -v ping >/dev/null") != 0) {
    g_skip = "needs iproute2 and ping";
  } else {
    (void)std::system("ip link set lo up");
  }
  return RUN_ALL_TESTS();
}
