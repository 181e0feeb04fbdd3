// File: vodu/vnet/host_bridges.h
//
// `HostBridges`: the VM's two more links beside the NAT link, and what the native bridge makes
// on them. The first link becomes the machine host bridge (198.19.249.0/24,
// fd07:b51a:cc66:0::/64 on the host), the second feeds the VLAN router, one host interface per
// container network that the guest reports. They exist while the `network_bridge` setting is
// on; the route monitor (vodu/vnet/bridge) renews a bridge whose subnets lost their routes.
//
//   vnet::Network* net = ...;                      // owns its HostBridges
//   TAMS_RETURN_IF_ERROR(net->Bridges().AddHostBridgeFd(std::move(machine_link)));
//   (void)net->Bridges().AddHostBridgeFd(std::move(vlan_link));   // makes the VLAN router
//   TAMS_RETURN_IF_ERROR(net->Bridges().CreateRadaMachineHostBridge());
//
// Contract:
// - Every bridge operation holds the host-bridge lock for its whole run, native calls included;
//   that lock comes before the route monitor's.
// - Without native bridge calls (HostBridgeOptions::swext) the operations fail with "host
//   bridges not available".
// - `Close` ends the setting monitor, the route monitor, every bridge and the VLAN router, and
//   closes the service's ends of the links; it is idempotent. Operations after it fail with
//   "network closed" (or do nothing, where so documented).
//
// Thread safety: every method may be called from any thread.
#ifndef TAMS_VODU_VNET_HOST_BRIDGES_H_
#define TAMS_VODU_VNET_HOST_BRIDGES_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "vodu/sgtypes/sgtypes.h"
#include "vodu/syncx/broadcaster.h"
#include "vodu/vmconfig/vmconfig.h"
#include "vodu/vnet/bridge/routemon.h"
#include "vodu/vnet/bridge/swext.h"

namespace vodu::vnet {

struct HostBridgeOptions {
  // The native bridge's host-mode interfaces; none: no host bridges.
  std::shared_ptr<bridge::Swext> swext;
  // Whether bridges are wanted (`network_bridge`); the user's configuration when empty.
  std::function<bool()> bridge_setting;
  // Configuration changes followed by MonitorHostBridgeSetting; vmconfig's when null.
  syncx::Broadcaster<vmconfig::VmConfigChange>* config_changes = nullptr;
  // Network-path changes read by MonitorHostBridgeRoutes; the native bridge's queue when null.
  base::Queue<base::Token>* path_changes = nullptr;
  // Clock of the machine bridge's creation limit and of the route monitor; real when null.
  base::Clock* bridge_clock = nullptr;
  // The routing table that a new bridge's subnets are checked against (conflicting routes); the
  // kernel's (bridge::getRoutingTable) when empty.
  std::function<base::Result<std::vector<bridge::RouteMessage>>()> routing_table;
};

// The machine host bridge's creation limit.
inline constexpr base::Duration kMachineBridgeTimeout = std::chrono::seconds(10);
// VLAN bridges per router (route-monitor slots 0 to 7).
inline constexpr int kMaxVlanInterfaces = 8;

// The UUID of a container network's bridge: the SHA-256 of BridgeConfigText(config) (interface
// name emptied), its first 16 bytes as 8-4-4-4-12 lower-case hex digits.
std::string deriveBridgeConfigUuid(sgtypes::DockerBridgeConfig config);
// "{IP4Subnet:172.17.0.0/16 IP4Gateway:172.17.0.1 IP6Subnet:invalid Prefix GuestInterfaceName:}":
// prefixes and addresses in canonical form, "invalid Prefix" / "invalid IP" when absent.
std::string BridgeConfigText(const sgtypes::DockerBridgeConfig& config);
// The first length/8 bytes of the prefix's address, one element each; "invalid prefix: <prefix>"
// when the length is not a multiple of 8.
base::Result<std::vector<uint16_t>> slicePrefix6(const bridge::IPPrefix& prefix);
// Six elements of a MAC address literal; aborts on a malformed literal (constants only).
std::vector<uint16_t> mustParseUint16Mac(std::string_view mac);

class HostBridges {
 public:
  // `link_mtu` is the largest frame the bridges' links carry.
  HostBridges(uint32_t link_mtu, HostBridgeOptions opts);
  ~HostBridges();
  HostBridges(const HostBridges&) = delete;
  HostBridges& operator=(const HostBridges&) = delete;

  // Records the service end of a host-bridge link (closed by Close); the second creates the VLAN
  // router, whose failure is returned (the descriptor stays recorded).
  base::Status AddHostBridgeFd(base::UniqueFd fd) TAMS_LOCKS_EXCLUDED(host_bridge_mu_);
  // Creates the machine host bridge, or renews it (closes and creates it again) when it exists.
  // Errors: "check routes: ...", "check routes (v6): ...", "conflict with existing route" (an
  // IPv4-only collision drops IPv4 for the rest of the run instead), the native error, the
  // deadline error after 10 s (a creation finishing later is kept only if nothing replaced the
  // bridge meanwhile and the bridges are open; otherwise it is closed).
  base::Status CreateRadaMachineHostBridge() TAMS_LOCKS_EXCLUDED(host_bridge_mu_);
  // Creates the machine bridge when none is open and bridges are on (after a first creation
  // failed, e.g. before the privileged helper that makes its TAP was installed); a no-op when one
  // is open, the setting is off, the bridges are closed or there is no bridge support.
  base::Status EnsureRadaMachineHostBridge() TAMS_LOCKS_EXCLUDED(host_bridge_mu_);
  // Removes every VLAN bridge and, with `with_machine_bridge`, the machine host bridge.
  base::Status ClearVlanBridges(bool with_machine_bridge) TAMS_LOCKS_EXCLUDED(host_bridge_mu_);
  // A VLAN bridge for a container network; returns its router index (0 to 7). Errors:
  // "bridge already exists for config {...}", "bridges disabled", "0.0.0.0/8 not allowed for
  // a host bridge: <subnet>", "'::' route not allowed for a host bridge: <subnet>", "invalid prefix: <subnet>",
  // "check routes: ...", "conflict with existing route", the router's error.
  base::Result<int> AddVlanBridge(sgtypes::DockerBridgeConfig config)
      TAMS_LOCKS_EXCLUDED(host_bridge_mu_);
  // Removes a container network's VLAN bridge; returns its former index. "bridge does not exist
  // for config {...}"; a router failure keeps the configuration known.
  base::Result<int> RemoveVlanBridge(sgtypes::DockerBridgeConfig config)
      TAMS_LOCKS_EXCLUDED(host_bridge_mu_);
  // Follows `network_bridge` changes until the subscription ends (at Close at the latest).
  void MonitorHostBridgeSetting() TAMS_LOCKS_EXCLUDED(subs_mu_);
  // The route monitor's loop over the path-change queue; no error when the queue closes.
  base::Status MonitorHostBridgeRoutes();
  bridge::RouteMon& BridgeRouteMon() const { return *route_mon_; }
  // Whether `ip` lies in a subnet of a container network's bridge.
  bool InVlanSubnet(const std::vector<uint8_t>& ip) const TAMS_LOCKS_EXCLUDED(vlan_sources_mu_);
  // Whether slot 0 holds a machine bridge (tests).
  bool HasMachineBridgeForTesting() const TAMS_LOCKS_EXCLUDED(host_bridge_mu_);

  void Close() TAMS_LOCKS_EXCLUDED(subs_mu_, host_bridge_mu_);

 private:
  struct LateBridgeSink;
  base::Status closeRadaMachineHostBridgeLocked() TAMS_REQUIRES(host_bridge_mu_);
  base::Status createRadaMachineHostBridgeLocked() TAMS_REQUIRES(host_bridge_mu_);
  void adoptLateMachineBridge(std::unique_ptr<bridge::BridgeNetwork> b, uint64_t generation)
      TAMS_LOCKS_EXCLUDED(host_bridge_mu_);
  // Whether a route of the table covers either prefix (bridge::HasAnyValidRoutes).
  base::Result<bool> anyValidRoutes(const std::optional<bridge::IPPrefix>& p4,
                                    const std::optional<bridge::IPPrefix>& p6) const;
  void clearVlanSources() TAMS_LOCKS_EXCLUDED(vlan_sources_mu_);

  // Constant after construction.
  const uint32_t link_mtu_;
  std::shared_ptr<bridge::Swext> swext_;
  std::function<bool()> bridge_setting_;
  syncx::Broadcaster<vmconfig::VmConfigChange>* config_changes_ = nullptr;
  base::Queue<base::Token>* path_changes_ = nullptr;
  base::Clock* bridge_clock_ = nullptr;
  std::function<base::Result<std::vector<bridge::RouteMessage>>()> routing_table_;
  std::shared_ptr<LateBridgeSink> late_sink_;

  // The subnets of the container networks' bridges (sources the guest may use).
  mutable base::Mutex vlan_sources_mu_;
  std::vector<bridge::IPPrefix> vlan_sources_ TAMS_GUARDED_BY(vlan_sources_mu_);

  base::Mutex subs_mu_;
  bool closed_ TAMS_GUARDED_BY(subs_mu_) = false;
  std::vector<std::shared_ptr<base::Queue<vmconfig::VmConfigChange>>> setting_subs_
      TAMS_GUARDED_BY(subs_mu_);

  mutable base::Mutex host_bridge_mu_;
  std::vector<base::UniqueFd> host_bridge_fds_ TAMS_GUARDED_BY(host_bridge_mu_);
  std::vector<std::unique_ptr<bridge::BridgeNetwork>> host_bridges_
      TAMS_GUARDED_BY(host_bridge_mu_);
  std::unique_ptr<bridge::VlanRouter> vlan_router_ TAMS_GUARDED_BY(host_bridge_mu_);
  std::map<sgtypes::DockerBridgeConfig, int> vlan_indices_ TAMS_GUARDED_BY(host_bridge_mu_);
  bool disable_machine_bridge_v4_ TAMS_GUARDED_BY(host_bridge_mu_) = false;
  bool bridges_closed_ TAMS_GUARDED_BY(host_bridge_mu_) = false;
  // Changes whenever slot 0 gets or loses a bridge: a late creation is kept only if unchanged.
  uint64_t machine_bridge_gen_ TAMS_GUARDED_BY(host_bridge_mu_) = 0;
  // Declared last: destroyed first, waiting for a renewal pass whose renewals use the fields
  // above.
  std::unique_ptr<bridge::RouteMon> route_mon_;
};

}  // namespace vodu::vnet

#endif  // TAMS_VODU_VNET_HOST_BRIDGES_H_
