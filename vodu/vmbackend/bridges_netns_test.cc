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

  // A Docker network's VLAN bridge on the third link, in the router's first slot: the guest
  // speaks from that slot's MAC address.
  std::unique_ptr<GuestLink> docker =
      StartGuest(std::move(links[2]), "da:9b:d0:54:e2:80", "10.251.81.1/24");
  ASSERT_TRUE(docker);
  sgtypes::DockerBridgeConfig c{"10.251.81.0/24", "10.251.81.1", "", "br-test"};
  base::Result<int> slot = net->vnet()->Bridges().AddVlanBridge(c);
  ASSERT_TRUE(slot) << slot.error().message();
  EXPECT_EQ(*slot, 0);
  const std::string vlan_tap = platform::tap::TapNameForUuid(vnet::deriveBridgeConfigUuid(c));
  EXPECT_NE(Output("ip -4 addr show dev " + vlan_tap).find("10.251.81.0/24"), std::string::npos);
  EXPECT_TRUE(PingOk("10.251.81.1"));

  // Removing it takes its interface away; the machine bridge stays.
  ASSERT_TRUE(net->vnet()->Bridges().RemoveVlanBridge(c));
  EXPECT_EQ(Output("ip link show " + vlan_tap + " 2>/dev/null"), "");
  EXPECT_TRUE(PingOk("198.19.249.2"));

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
