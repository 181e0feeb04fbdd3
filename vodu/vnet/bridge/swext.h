// File: vodu/vnet/bridge/swext.h
//
// What the virtual network asks of the native bridge for host-mode interfaces: one bridge
// network fed by a guest link of its own (the machine host bridge), and a VLAN router that
// shares one guest link among several bridge networks (one per container network). The service
// reaches them only through `Swext`, so that the native implementation (TAP devices on Linux)
// and the tests' recording fake plug in alike.
//
//   std::shared_ptr<bridge::Swext> sw = ...;                      // the native bridge
//   bridge::BridgeNetworkConfig c{.GuestFd = fd, .ShouldReadGuest = true, .UUID = "...", ...};
//   TAMS_ASSIGN_OR_RETURN(std::unique_ptr<bridge::BridgeNetwork> b, sw->SwextNewBrnet(c));
//   TAMS_ASSIGN_OR_RETURN(auto router,
//                         sw->SwextNewVlanRouter(fd2, {0xda, 0x9b, 0xd0, 0x54, 0xe2}, 8));
//   TAMS_ASSIGN_OR_RETURN(int index, router->AddBridge(vlan_config));   // 0 .. 7
//   (void)router->RenewBridge(index);                                   // re-creates it
//   (void)b->Close();
//
// `BridgeNetworkConfig` travels as JSON (`ToJson`): keys in the field order below; `ip4Address`,
// `ip6Address`, `hostOverrideMac`, `guestMac` and `ndpReplyPrefix` are left out when empty; the
// MAC and prefix lists are arrays of numbers, one byte each. `VlanRouterConfigJson` encodes the
// router's record {guestFd, macPrefix, maxVlanInterfaces}. A list element above 255, or text that
// is not UTF-8, is an encoding error naming the key. The two records' field tables are declared
// here for the native half, which reads them back strictly (the left-out keys may be absent,
// every other key must be there) with the same tables.
//
// Contract for implementations:
// - Every call blocks until the native side has finished; failures come back with the native
//   side's text unchanged ("tooManyInterfaces", "interfaceNotFound", ...).
// - `SwextNewVlanRouter` without a router: "create failed".
// - `BridgeNetwork::Close` and `VlanRouter::Close` close once and always succeed; later calls do
//   nothing. Destroying a handle that was not closed closes it.
// - After `VlanRouter::Close`, `AddBridge`, `RemoveBridge`, `RenewBridge` and `ClearBridges` give
//   "router closed". `ClearBridges` succeeds whenever the router is open.
// - `AddBridge` takes the lowest free slot and returns its index; the slot's MAC addresses are
//   the template's five bytes with the index (host) or the index | 0x80 (guest) as sixth byte.
// - Guest descriptors stay the caller's: no bridge or router closes them.
//
// Thread safety: implementations must allow calls from any thread.
#ifndef TAMS_VODU_VNET_BRIDGE_SWEXT_H_
#define TAMS_VODU_VNET_BRIDGE_SWEXT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/jsonfield/jsonfield.h"

namespace vodu::vnet::bridge {

struct BridgeNetworkConfig {
  int GuestFd = -1;
  bool ShouldReadGuest = false;
  std::string UUID;
  std::string Ip4Address;  // dotted; empty: no IPv4 on the interface
  std::string Ip4Mask;     // dotted; empty when Ip4Address is
  std::string Ip6Address;
  std::vector<uint16_t> HostOverrideMAC;  // six elements, one byte each
  std::vector<uint16_t> GuestMAC;
  std::vector<uint16_t> NDPReplyPrefix;  // leading bytes of an IPv6 prefix
  bool AllowMulticast = false;
  int MaxLinkMTU = 0;

  bool operator==(const BridgeNetworkConfig&) const = default;
};

// The router's record, as VlanRouterConfigJson writes it.
struct VlanRouterRecord {
  int GuestFd = -1;
  std::vector<uint16_t> MacPrefix;  // one byte each
  int MaxVlanInterfaces = 0;
};

TAMS_JSON_RECORD(BridgeNetworkConfig);
TAMS_JSON_RECORD(VlanRouterRecord);

// The JSON text of the record (see the file comment).
base::Result<std::string> ToJson(const BridgeNetworkConfig& c);
// The JSON text of the router's record.
base::Result<std::string> VlanRouterConfigJson(int guest_fd,
                                               const std::vector<uint16_t>& mac_prefix,
                                               int max_vlan_interfaces);

// One host-mode interface fed by its own guest link.
class BridgeNetwork {
 public:
  virtual ~BridgeNetwork() = default;
  virtual base::Status Close() = 0;
};

// Host-mode interfaces sharing one guest link, told apart by the guest's MAC addresses.
class VlanRouter {
 public:
  virtual ~VlanRouter() = default;
  virtual base::Result<int> AddBridge(const BridgeNetworkConfig& config) = 0;
  virtual base::Status RemoveBridge(int index) = 0;
  virtual base::Status RenewBridge(int index) = 0;
  virtual base::Status ClearBridges() = 0;
  virtual base::Status Close() = 0;
};

// The native bridge's constructors.
class Swext {
 public:
  virtual ~Swext() = default;
  virtual base::Result<std::unique_ptr<BridgeNetwork>> SwextNewBrnet(
      const BridgeNetworkConfig& config) = 0;
  virtual base::Result<std::unique_ptr<VlanRouter>> SwextNewVlanRouter(
      int guest_fd, const std::vector<uint16_t>& mac_prefix, int max_vlan_interfaces) = 0;
};

}  // namespace vodu::vnet::bridge

#endif  // TAMS_VODU_VNET_BRIDGE_SWEXT_H_
