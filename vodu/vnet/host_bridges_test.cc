// The network's host bridges against a recording stand-in for the native bridge, with the route
// checks reading the kernel's table of a network namespace of this test's own (made in main):
// a veth pair hb0-hb1 with 10.9.0.1/24 and fd00:9::1/64 serves as the way to gateways.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/task.h"
#include "tests/support/wait.h"
#include "vodu/util/timeout.h"
#include "vodu/vnet/bridge/fake_swext.h"
#include "vodu/vnet/network.h"

namespace vodu::vnet {
namespace {

using namespace std::chrono_literals;
using sgtypes::DockerBridgeConfig;
using tests::support::Eventually;

// Null while the tests can run. main sets it to a reason before RUN_ALL_TESTS, and then
// SetUpTestSuite makes no interfaces and SetUp skips each test with that text.
const char* g_skip = nullptr;

// Runs the command through the shell and records a failure with its text on a non-zero exit.
// ASSERT_EQ returns from Sh alone, so the calling test is marked failed but goes on to its next
// line.
void Sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// The UUID expected in the machine bridge's NewBrnet configuration, and the argument by which
// CloseBrnet names the same bridge.
constexpr const char* kMachineUuid = "25ef1ee1-1ead-40fd-a97d-f9284917459b";

// The exact text expected for the machine bridge, compared as a string, so key order and spacing
// matter. Without IPv4 the ip4Address key is absent while ip4Mask stays as an empty string; the
// IPv6 keys are the same in both forms.
std::string MachineJson(int fd, bool with_v4) {
  return "{\"guestFd\":" + std::to_string(fd) + ",\"shouldReadGuest\":true,\"uuid\":\"" +
         kMachineUuid + "\"," +
         (with_v4 ? "\"ip4Address\":\"198.19.249.3\",\"ip4Mask\":\"255.255.255.0\","
                  : "\"ip4Mask\":\"\",") +
         "\"ip6Address\":\"fd07:b51a:cc66:0:a617:db5e:0ab7:e9f1\","
         "\"hostOverrideMac\":[218,155,208,84,225,2],\"guestMac\":[218,155,208,84,224,2],"
         "\"ndpReplyPrefix\":[253,7,181,26,204,102,0,0,166,23,219,94],"
         "\"allowMulticast\":true,\"maxLinkMtu\":1500}";
}

class HostBridgesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (g_skip) return;
    // The commands are joined with &&, so the first one that fails ends the chain and its exit
    // status reaches the assertion in Sh.
    Sh("sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 && "
       "ip link set lo up && ip link add hb0 type veth peer name hb1 && ip link set hb0 up && ip "
       "link set hb1 up && "
       "ip addr add 10.9.0.1/24 dev hb0 && ip -6 addr add fd00:9::1/64 dev hb0 nodad");
  }

  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so no network is started. TearDown still runs after a skip,
    // which is why it tests net_ for null.
    if (g_skip) GTEST_SKIP() << g_skip;
    Start(nullptr);
  }
  void TearDown() override {
    // Some tests close the network themselves, so this can be a second Close on the same object.
    if (net_) net_->Close();
  }

  // Replaces the network and its fake bridge with new ones. The old network is closed before sw_
  // is replaced, so calls it makes while closing go to its own recorder and not to the new one.
  // SetUp passes a null clock; LateMachineBridge calls this again with a fake one.
  void Start(base::Clock* clock) {
    if (net_) net_->Close();
    sw_ = std::make_shared<bridge::FakeSwext>();
    NetworkOptions o;
    o.bridges.swext = sw_;
    // Reads setting_ at each call rather than once, so a test can switch bridges off and on while
    // the network runs.
    o.bridges.bridge_setting = [this] { return setting_.load(); };
    o.bridges.config_changes = &changes_;
    o.bridges.path_changes = &paths_;
    o.bridges.bridge_clock = clock;
    base::Result<Started> st = StartUnixgramPair(1500, o);
    ASSERT_TRUE(st) << st.error().message();
    net_ = std::move(st->network);
    // The order of the two descriptors decides their use: the first shows up as guestFd of the
    // machine bridge, the second as guestFd of the VLAN router and its bridges.
    for (int i = 0; i < 2; ++i) {
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
      vm_ends_.emplace_back(sv[0]);
      // Kept as a bare number to build the expected JSON. Ownership of the descriptor goes to the
      // network through the UniqueFd below.
      fds_[i] = sv[1];
      ASSERT_TRUE(net_->Bridges().AddHostBridgeFd(base::UniqueFd(sv[1])));
    }
  }

  // The JSON of the last call of a kind ("NewBrnet", "AddBridge 0").
  std::string LastJson(const std::string& word) const {
    // The word may include an index, as in "AddBridge 0". The result runs from the first brace to
    // the end of the call, and is empty when there was no such call. A recorded call without a
    // brace would make substr throw, so ask for calls that carry JSON.
    std::vector<std::string> calls = sw_->CallsOf(word);
    if (calls.empty()) return "";
    const std::string& c = calls.back();
    return c.substr(c.find('{'));
  }

  std::shared_ptr<bridge::FakeSwext> sw_;
  // Atomic because the test thread writes it while a monitor task may read it through the
  // bridge_setting callback.
  std::atomic<bool> setting_{true};
  syncx::Broadcaster<vmconfig::VmConfigChange> changes_;
  // A token sent here makes MonitorHostBridgeRoutes look at the bridges again; closing the queue
  // ends that loop so that its task can be joined.
  base::Queue<base::Token> paths_{1};
  // Declared after setting_, changes_ and paths_, which its options point into. Members are
  // destroyed in reverse order, so the network goes first.
  std::unique_ptr<Network> net_;
  std::vector<base::UniqueFd> vm_ends_;
  int fds_[2] = {-1, -1};
};

TEST_F(HostBridgesTest, MachineBridgeAndRouterConfigurations) {
  // Handing over the second descriptor already creates the router, before a test asks for a
  // bridge.
  EXPECT_EQ(sw_->Calls(), std::vector<std::string>{
                              "NewVlanRouter {\"guestFd\":" + std::to_string(fds_[1]) +
                              ",\"macPrefix\":[218,155,208,84,226],\"maxVlanInterfaces\":8}"});
  ASSERT_TRUE(net_->Bridges().CreateRadaMachineHostBridge());
  EXPECT_EQ(LastJson("NewBrnet"), MachineJson(fds_[0], true));
  // Slot 8 is the machine bridge's. VLAN bridges use their index from 0, and maxVlanInterfaces is
  // 8, so theirs are 0 to 7.
  EXPECT_TRUE(net_->Bridges().BridgeRouteMon().IsActive(8));
  EXPECT_TRUE(net_->Bridges().BridgeRouteMon().ContainsIP({198, 19, 249, 2}));

  // A second call renews: the same configuration, the old bridge closed first.
  sw_->ClearCalls();
  ASSERT_TRUE(net_->Bridges().CreateRadaMachineHostBridge());
  EXPECT_EQ(sw_->Calls(), (std::vector<std::string>{std::string("CloseBrnet ") + kMachineUuid,
                                                    "NewBrnet " + MachineJson(fds_[0], true)}));
  EXPECT_EQ(sw_->OpenBrnets().size(), 1u);
}

TEST_F(HostBridgesTest, IPv4RouteCollisionDropsIPv4ForTheRun) {
  Sh("ip route add 198.19.249.0/24 via 10.9.0.2");
  ASSERT_TRUE(net_->Bridges().CreateRadaMachineHostBridge());
  // An IPv4 collision does not fail the creation: the bridge is made with its IPv6 part alone.
  EXPECT_EQ(LastJson("NewBrnet"), MachineJson(fds_[0], false));
  // The route goes before the bridge is made again, so the missing IPv4 address in the second
  // configuration can come only from the remembered collision.
  Sh("ip route del 198.19.249.0/24");
  // With true, the call closes the machine bridge as well, as the two expectations below show.
  ASSERT_TRUE(net_->Bridges().ClearVlanBridges(true));
  EXPECT_TRUE(sw_->OpenBrnets().empty());
  EXPECT_FALSE(net_->Bridges().BridgeRouteMon().IsActive(8));
  ASSERT_TRUE(net_->Bridges().CreateRadaMachineHostBridge());
  EXPECT_EQ(LastJson("NewBrnet"), MachineJson(fds_[0], false)) << "IPv4 stays off";
}

TEST_F(HostBridgesTest, IPv6CollisionFailsButKeepsWatchingThenTheMonitorCreates) {
  // This /64 covers the machine bridge's own IPv6 address, fd07:b51a:cc66:0:a617:db5e:ab7:e9f1.
  // Unlike the IPv4 case, the collision makes the whole creation fail.
  Sh("ip -6 route add fd07:b51a:cc66::/64 via fd00:9::2");
  base::Status st = net_->Bridges().CreateRadaMachineHostBridge();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "conflict with existing route");
  EXPECT_TRUE(sw_->CallsOf("NewBrnet").empty());
  EXPECT_TRUE(net_->Bridges().BridgeRouteMon().IsActive(8))
      << "a failed first creation still watches";

  base::Task loop =
      base::StartTask("routes", "test", [&] { (void)net_->Bridges().MonitorHostBridgeRoutes(); });
  // The route must be gone before the token is sent, or the retry would meet the same conflict and
  // no second token would follow.
  Sh("ip -6 route del fd07:b51a:cc66::/64");
  ASSERT_TRUE(paths_.Send(base::Token{}));
  EXPECT_TRUE(Eventually([&] { return net_->Bridges().HasMachineBridgeForTesting(); }))
      << "the route monitor ran the creation again";
  EXPECT_EQ(LastJson("NewBrnet"), MachineJson(fds_[0], true));
  // Ends the monitor loop. Join must come before the test returns, because the task's lambda
  // refers to this fixture.
  paths_.Close();
  loop.Join();
}

TEST_F(HostBridgesTest, EnsureCreatesOnlyAMissingMachineBridge) {
  // The first creation fails (no privileged helper yet to make the TAP): Ensure makes it later.
  sw_->FailNextBrnet("helper not installed");
  ASSERT_FALSE(net_->Bridges().CreateRadaMachineHostBridge());
  ASSERT_FALSE(net_->Bridges().HasMachineBridgeForTesting());
  setting_ = false;
  // With the setting off, Ensure reports success although it made nothing, so its status alone
  // does not tell whether a bridge exists.
  ASSERT_TRUE(net_->Bridges().EnsureRadaMachineHostBridge());
  EXPECT_FALSE(net_->Bridges().HasMachineBridgeForTesting()) << "bridges off: nothing made";
  setting_ = true;
  sw_->ClearCalls();
  ASSERT_TRUE(net_->Bridges().EnsureRadaMachineHostBridge());
  EXPECT_TRUE(net_->Bridges().HasMachineBridgeForTesting());
  EXPECT_EQ(sw_->Calls(), std::vector<std::string>{"NewBrnet " + MachineJson(fds_[0], true)});
  // With one open, Ensure neither renews nor closes it.
  sw_->ClearCalls();
  ASSERT_TRUE(net_->Bridges().EnsureRadaMachineHostBridge());
  EXPECT_TRUE(sw_->Calls().empty());
  EXPECT_EQ(sw_->OpenBrnets().size(), 1u);
  net_->Close();
  EXPECT_TRUE(net_->Bridges().EnsureRadaMachineHostBridge()) << "closed: nothing to do, no error";
}

TEST_F(HostBridgesTest, VlanBridgeConfigurations) {
  // The index of each case is the next free slot, since no bridge is removed between cases. For
  // fd00:30::/64 the host address is the last but one of the subnet, ending in fffe, and the NDP
  // prefix has 64 / 8 = 8 bytes. For fd00:31::/56 the eight host bits in the fourth group give
  // 00ff, and the prefix has 7 bytes.
  struct Case {
    DockerBridgeConfig config;
    int index;
    std::string json;
  } cases[] = {
      {{"172.30.0.0/16", "172.30.0.1", "fd00:30::/64", "br-a"},
       0,
       "{\"guestFd\":" + std::to_string(fds_[1]) +
           ",\"shouldReadGuest\":false,\"uuid\":\"583899aa-9503-666e-539a-759c8cb326fa\","
           "\"ip4Address\":\"172.30.0.0\",\"ip4Mask\":\"255.255.0.0\","
           "\"ip6Address\":\"fd00:30::ffff:ffff:ffff:fffe\","
           "\"hostOverrideMac\":[218,155,208,84,226,0],\"guestMac\":[218,155,208,84,226,0],"
           "\"ndpReplyPrefix\":[253,0,0,48,0,0,0,0],\"allowMulticast\":false,\"maxLinkMtu\":1500}"},
      // IPv4 only, the gateway at the base address: the host takes the last address below
      // the broadcast address; no IPv6 address, no NDP prefix.
      {{"172.31.0.0/24", "172.31.0.0", "", "br-b"},
       1,
       "{\"guestFd\":" + std::to_string(fds_[1]) +
           ",\"shouldReadGuest\":false,\"uuid\":\"b8b75e9d-84a0-0b4d-c181-2da1e73055d2\","
           "\"ip4Address\":\"172.31.0.254\",\"ip4Mask\":\"255.255.255.0\","
           "\"hostOverrideMac\":[218,155,208,84,226,0],\"guestMac\":[218,155,208,84,226,0],"
           "\"allowMulticast\":false,\"maxLinkMtu\":1500}"},
      // IPv6 only: an empty IPv4 address and mask.
      {{"", "", "fd00:31::/56", "br-c"},
       2,
       "{\"guestFd\":" + std::to_string(fds_[1]) +
           ",\"shouldReadGuest\":false,\"uuid\":\"2539a031-550a-dc06-ab81-67d698f7ac88\","
           "\"ip4Mask\":\"\",\"ip6Address\":\"fd00:31:0:ff:ffff:ffff:ffff:fffe\","
           "\"hostOverrideMac\":[218,155,208,84,226,0],\"guestMac\":[218,155,208,84,226,0],"
           "\"ndpReplyPrefix\":[253,0,0,49,0,0,0],\"allowMulticast\":false,\"maxLinkMtu\":1500}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.GuestInterfaceName);
    base::Result<int> index = net_->Bridges().AddVlanBridge(c.config);
    ASSERT_TRUE(index) << index.error().message();
    EXPECT_EQ(*index, c.index);
    // Including the index in the word picks this case's call and not one from an earlier case.
    EXPECT_EQ(LastJson("AddBridge " + std::to_string(c.index)), c.json);
    EXPECT_TRUE(net_->Bridges().BridgeRouteMon().IsActive(c.index));
  }
  EXPECT_TRUE(net_->Bridges().BridgeRouteMon().ContainsIP({172, 31, 0, 9}));
  EXPECT_FALSE(net_->Bridges().BridgeRouteMon().IsActive(8)) << "no machine bridge was asked for";
}

TEST_F(HostBridgesTest, OneNetworkUnderTwoInterfaceNamesIsOneBridge) {
  DockerBridgeConfig a{"172.30.0.0/16", "172.30.0.1", "fd00:30::/64", "br-a"};
  DockerBridgeConfig b = a;
  b.GuestInterfaceName = "br-b";
  // The identity comes from the subnets and the gateway. The interface name is left out, which is
  // also why the error text below shows it empty.
  EXPECT_EQ(deriveBridgeConfigUuid(a), deriveBridgeConfigUuid(b));
  EXPECT_EQ(deriveBridgeConfigUuid(a), "583899aa-9503-666e-539a-759c8cb326fa");
  ASSERT_TRUE(net_->Bridges().AddVlanBridge(a));
  base::Result<int> again = net_->Bridges().AddVlanBridge(b);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "bridge already exists for config {IP4Subnet:172.30.0.0/16 IP4Gateway:172.30.0.1 "
            "IP6Subnet:fd00:30::/64 GuestInterfaceName:}");
  // The duplicate was refused before the native bridge was called.
  EXPECT_EQ(sw_->CallsOf("AddBridge").size(), 1u);
}

TEST_F(HostBridgesTest, VlanBridgeRefusals) {
  // Serves the "routed already" case. It also conflicts with the "setting off" case, whose
  // expected error is "bridges disabled", so the setting must be checked before the routes.
  Sh("ip route add 172.40.0.0/16 via 10.9.0.2");
  // Each case must fail before it reaches the native bridge. A /60 is no whole number of bytes and
  // is refused, while the /64 and /56 of VlanBridgeConfigurations pass.
  struct Case {
    const char* name;
    DockerBridgeConfig config;
    bool setting;
    const char* want;
  } cases[] = {
      {"setting off", {"172.40.0.0/16", "172.40.0.1", "", ""}, false, "bridges disabled"},
      {"zero network",
       {"0.1.0.0/16", "0.1.0.1", "", ""},
       true,
       "0.0.0.0/8 not allowed for a host bridge: 0.1.0.0/16"},
      {"unspecified IPv6",
       {"", "", "::/64", ""},
       true,
       "'::' route not allowed for a host bridge: ::/64"},
      {"IPv6 length", {"", "", "fd00:41::/60", ""}, true, "invalid prefix: fd00:41::/60"},
      {"routed already",
       {"172.40.0.0/16", "172.40.0.1", "", ""},
       true,
       "conflict with existing route"},
      {"malformed subnet",
       {"172.40.0.0/40", "172.40.0.1", "", ""},
       true,
       "invalid prefix: 172.40.0.0/40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setting_ = c.setting;
    base::Result<int> r = net_->Bridges().AddVlanBridge(c.config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(sw_->CallsOf("AddBridge").empty());
  // The namespace is shared by all tests of the process, so a route left here would collide in
  // later ones.
  Sh("ip route del 172.40.0.0/16");
}

TEST_F(HostBridgesTest, RemoveVlanBridge) {
  DockerBridgeConfig a{"172.30.0.0/16", "172.30.0.1", "", "br-a"};
  DockerBridgeConfig b{"172.32.0.0/16", "172.32.0.1", "", "br-b"};
  ASSERT_TRUE(net_->Bridges().AddVlanBridge(a));
  ASSERT_TRUE(net_->Bridges().AddVlanBridge(b));

  // Removing an unknown network is an error, and the empty IPv6 subnet is printed as "invalid
  // Prefix".
  base::Result<int> unknown =
      net_->Bridges().RemoveVlanBridge({"172.33.0.0/16", "172.33.0.1", "", "x"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "bridge does not exist for config {IP4Subnet:172.33.0.0/16 IP4Gateway:172.33.0.1 "
            "IP6Subnet:invalid Prefix GuestInterfaceName:}");

  // A router failure keeps the network known, but its route slot is already cleared.
  sw_->FailNextRemove("interfaceNotFound");
  base::Result<int> failed = net_->Bridges().RemoveVlanBridge(b);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "interfaceNotFound");
  // Slot 1 belongs to b, the second bridge added. The retry still returns index 1, so the
  // network's entry outlived the failed removal.
  EXPECT_FALSE(net_->Bridges().BridgeRouteMon().IsActive(1));
  base::Result<int> retried = net_->Bridges().RemoveVlanBridge(b);
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(*retried, 1);

  // A changed interface name does not stop the removal, since the name is not part of the
  // network's identity.
  a.GuestInterfaceName = "another name";
  base::Result<int> removed = net_->Bridges().RemoveVlanBridge(a);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0);
  EXPECT_TRUE(sw_->RouterSlots().empty());
  EXPECT_TRUE(net_->Bridges().AddVlanBridge(a)) << "can be added again";
}

TEST_F(HostBridgesTest, VlanRenewalThroughTheRouteMonitor) {
  ASSERT_TRUE(net_->Bridges().AddVlanBridge({"172.30.0.0/16", "172.30.0.1", "", "br-a"}));
  base::Task loop =
      base::StartTask("routes", "test", [&] { (void)net_->Bridges().MonitorHostBridgeRoutes(); });
  ASSERT_TRUE(paths_.Send(base::Token{}));
  EXPECT_TRUE(Eventually([&] { return !sw_->CallsOf("RenewBridge").empty(); }));
  // One token gives exactly one renewal, of slot 0, and the bridge is renewed in place rather than
  // removed and added.
  EXPECT_EQ(sw_->CallsOf("RenewBridge"), std::vector<std::string>{"RenewBridge 0"});
  paths_.Close();
  loop.Join();
}

TEST_F(HostBridgesTest, SettingOffThenOnLeavesTheMachineBridgeAlone) {
  ASSERT_TRUE(net_->Bridges().CreateRadaMachineHostBridge());
  ASSERT_TRUE(net_->Bridges().AddVlanBridge({"172.30.0.0/16", "172.30.0.1", "", "br-a"}));
  ASSERT_TRUE(net_->Bridges().AddVlanBridge({"172.32.0.0/16", "172.32.0.1", "", "br-b"}));
  base::Task monitor =
      base::StartTask("setting", "test", [&] { net_->Bridges().MonitorHostBridgeSetting(); });
  // An event emitted before the monitor has subscribed would reach no one, so the test waits for
  // the subscription first.
  ASSERT_TRUE(Eventually([&] { return changes_.SubscriberCount() == 1; }));

  vmconfig::VmConfig on, off, other;
  off.NetworkBridge = false;
  other.CPU = 3;
  sw_->ClearCalls();
  changes_.EmitQueued({on, other});  // another key: nothing happens
  // Changed before the event goes out, so that the monitor finds the new value when the event
  // wakes it.
  setting_ = false;
  changes_.EmitQueued({on, off});
  // CloseBrnet is the last of the two expected calls, so once no bridge is open the recorded list
  // can be compared as a whole.
  ASSERT_TRUE(Eventually([&] { return sw_->OpenBrnets().empty(); }));
  EXPECT_EQ(sw_->Calls(),
            (std::vector<std::string>{"ClearBridges", std::string("CloseBrnet ") + kMachineUuid}));
  EXPECT_TRUE(sw_->RouterSlots().empty());
  // Covers the VLAN slots 0 to 7 and the machine bridge's slot 8.
  for (int slot = 0; slot < 9; ++slot)
    EXPECT_FALSE(net_->Bridges().BridgeRouteMon().IsActive(slot)) << slot;

  setting_ = true;
  changes_.EmitQueued({off, on});
  ASSERT_TRUE(Eventually([&] { return sw_->OpenBrnets().size() == 1; }));
  EXPECT_EQ(sw_->CallsOf("NewBrnet").size(), 1u);
  EXPECT_TRUE(sw_->CallsOf("AddBridge").empty()) << "VLAN bridges wait for the guest";
  EXPECT_TRUE(sw_->RouterSlots().empty());

  net_->Close();  // ends the setting monitor
  monitor.Join();
}

TEST_F(HostBridgesTest, CloseEndsEveryBridgeAndLaterCallsFail) {
  ASSERT_TRUE(net_->Bridges().CreateRadaMachineHostBridge());
  ASSERT_TRUE(net_->Bridges().AddVlanBridge({"172.30.0.0/16", "172.30.0.1", "", "br-a"}));
  net_->Close();
  EXPECT_TRUE(sw_->OpenBrnets().empty());
  EXPECT_EQ(sw_->CallsOf("CloseRouter").size(), 1u);
  for (int slot = 0; slot < 9; ++slot)
    EXPECT_FALSE(net_->Bridges().BridgeRouteMon().IsActive(slot)) << slot;
  // After Close, creation returns an error, whereas EnsureRadaMachineHostBridge returns success in
  // the same state.
  base::Status st = net_->Bridges().CreateRadaMachineHostBridge();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "network closed");
  EXPECT_FALSE(net_->Bridges().AddVlanBridge({"172.30.0.0/16", "172.30.0.1", "", "br-a"}));
}

TEST_F(HostBridgesTest, RouterCreationFailureIsReturned) {
  // This test needs a router failure armed before the descriptors are added, so it leaves the
  // fixture's network and starts its own.
  net_->Close();
  sw_ = std::make_shared<bridge::FakeSwext>();
  sw_->FailNextRouter();
  NetworkOptions o;
  o.bridges.swext = sw_;
  base::Result<Started> st = StartUnixgramPair(1500, o);
  ASSERT_TRUE(st);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
  base::UniqueFd vm(sv[0]);
  ASSERT_TRUE(st->network->Bridges().AddHostBridgeFd(base::UniqueFd(sv[1])));
  // The router is created when the second descriptor arrives, so the armed failure surfaces here
  // and not on the first. sv[1] already belongs to the network, which still holds it open, so dup
  // gives a second descriptor to hand over.
  base::Status second = st->network->Bridges().AddHostBridgeFd(base::UniqueFd(dup(sv[1])));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "create failed");
}

// A creation that outlives its 10 s limit: kept when nothing replaced the bridge meanwhile,
// closed when the network closed first or another creation filled the slot.
TEST_F(HostBridgesTest, LateMachineBridge) {
  enum Meanwhile { kNothing, kClosed, kReplaced };
  for (Meanwhile meanwhile : {kNothing, kClosed, kReplaced}) {
    SCOPED_TRACE(meanwhile);
    base::FakeClock clock;
    Start(&clock);
    sw_->HoldBrnet();
    std::optional<base::Status> got;
    std::thread caller([&] { got = net_->Bridges().CreateRadaMachineHostBridge(); });
    // Both waits must pass before the clock moves: the creation has to be stuck in the fake, and
    // the caller has to be waiting on the clock. Advancing earlier could miss the waiter, and the
    // join would then hang.
    ASSERT_TRUE(sw_->AwaitHeldBrnets(1));
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(kMachineBridgeTimeout);
    caller.join();
    ASSERT_TRUE(got && !*got);
    EXPECT_TRUE(got->error().Is(util::kErrDeadlineExceeded));
    // A timed-out creation leaves the slot empty, although the native call is still in progress.
    EXPECT_FALSE(net_->Bridges().HasMachineBridgeForTesting());
    if (meanwhile == kClosed) net_->Close();
    if (meanwhile == kReplaced) {
      // This second creation is not held by the fake, so it fills the slot while the first one is
      // still stuck.
      ASSERT_TRUE(net_->Bridges().CreateRadaMachineHostBridge());
    }
    sw_->ReleaseBrnet();
    if (meanwhile == kClosed) {
      EXPECT_TRUE(Eventually([&] { return sw_->CallsOf("CloseBrnet").size() == 1; }));
      EXPECT_TRUE(sw_->OpenBrnets().empty()) << "closed, not leaked";
    } else if (meanwhile == kReplaced) {
      EXPECT_TRUE(Eventually([&] { return sw_->CallsOf("CloseBrnet").size() == 1; }));
      EXPECT_EQ(sw_->OpenBrnets().size(), 1u) << "the late one closed, the newer one kept";
      EXPECT_TRUE(net_->Bridges().HasMachineBridgeForTesting());
    } else {
      // The late bridge is installed by whatever waits for the held call, not by this thread, so
      // the test polls for it.
      EXPECT_TRUE(Eventually([&] { return net_->Bridges().HasMachineBridgeForTesting(); }));
      EXPECT_EQ(sw_->OpenBrnets().size(), 1u);
      net_->Close();
      EXPECT_TRUE(sw_->OpenBrnets().empty());
    }
    // The network has a pointer to clock, which ends with this loop pass, so it must be destroyed
    // first. TearDown then finds net_ null.
    net_.reset();
  }
}

}  // namespace
}  // namespace vodu::vnet

// Moves the process into its own network namespace before a test or a thread starts, so threads
// and shell commands started later inherit it and the host's routes stay untouched.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using vodu::vnet::g_skip;
  // The checks are chained, so the first obstacle gives the skip reason. A machine without root,
  // namespaces or the ip tool reports skipped tests, not failures.
  if (geteuid() != 0) {
    g_skip = "needs root for network namespaces";
  } else if (unshare(CLONE_NEWNET) != 0) {
    g_skip = "cannot make a network namespace";
  } else if (std::system("command -v ip >/dev/null") != 0) {
    g_skip = "iproute2 is not installed";
  }
  return RUN_ALL_TESTS();
}
