// File: vodu/vzf/brnet.h
//
// The native host bridges and VLAN router behind the virtual network's bridge interface
// (vodu/vnet/bridge/swext.h): the records go to the native module as JSON, and the handles own
// a native bridge or router.
//
//   vodu::vzf::BridgeNetworkConfig c;                 // the virtual network's record
//   c.GuestFd = guest_end.get();  c.ShouldReadGuest = true;  c.UUID = uuid;
//   c.Ip4Address = "192.168.106.1";  c.Ip4Mask = "255.255.255.0";
//   c.HostOverrideMAC = {0xda, 0x9b, 0xd0, 0x54, 0xe3, 0x01};
//   c.GuestMAC = {0xda, 0x9b, 0xd0, 0x54, 0xe3, 0x02};
//   c.MaxLinkMTU = 1500;
//   TAMS_ASSIGN_OR_RETURN(auto br, vodu::vzf::SwextNewBrnet(c));   // running
//   br->Close();
//
//   TAMS_ASSIGN_OR_RETURN(auto r, vodu::vzf::SwextNewVlanRouter(fd, {0xda, 0x9b, 0xd0, 0x54,
//                                                                    0xe2}, 8));
//   TAMS_ASSIGN_OR_RETURN(int slot, r->AddBridge(c));              // 0, 1, ...
//   r->RemoveBridge(slot);  r->Close();                            // later calls: "router closed"
//
//   vnet::NetworkOptions o;  o.bridges.swext = vodu::vzf::NativeSwext();   // the same, for the network
//
// Errors: a native failure comes back with its native text exactly ("invalidAccess",
// "tooManyInterfaces", "interfaceNotFound", ...). A MAC or prefix element above 255 is an
// encoding error, returned before any native call.
//
// Contract: the guest descriptor stays the caller's; it must stay open until Close. Close never
// fails and may be called any number of times; dropping a handle closes it.
//
// Thread safety: all operations may be called from any task that may block; Close waits for
// the operations in flight on the same handle.
#ifndef TAMS_VODU_VZF_BRNET_H_
#define TAMS_VODU_VZF_BRNET_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "vodu/vnet/bridge/swext.h"

namespace vodu::vzf {

using BridgeNetworkConfig = vnet::bridge::BridgeNetworkConfig;

class BridgeNetwork final : public vnet::bridge::BridgeNetwork {
 public:
  ~BridgeNetwork() override;
  BridgeNetwork(const BridgeNetwork&) = delete;
  BridgeNetwork& operator=(const BridgeNetwork&) = delete;
  base::Status Close() override;

 private:
  friend base::Result<std::unique_ptr<BridgeNetwork>> SwextNewBrnet(const BridgeNetworkConfig&);
  explicit BridgeNetwork(void* ptr) : ptr_(ptr) {}
  base::SharedMutex mu_;
  void* ptr_ TAMS_GUARDED_BY(mu_);  // null once closed
};

base::Result<std::unique_ptr<BridgeNetwork>> SwextNewBrnet(const BridgeNetworkConfig& config);

// The error of every call on a closed router.
inline constexpr base::ErrorTag kErrRouterClosed{"router closed", base::ErrorKind::kClosed};

class VlanRouter final : public vnet::bridge::VlanRouter {
 public:
  ~VlanRouter() override;
  VlanRouter(const VlanRouter&) = delete;
  VlanRouter& operator=(const VlanRouter&) = delete;

  base::Result<int> AddBridge(const BridgeNetworkConfig& config) override;
  // A negative index is "interfaceNotFound", as an index past the last slot is.
  base::Status RemoveBridge(int index) override;
  base::Status RenewBridge(int index) override;
  base::Status ClearBridges() override;
  base::Status Close() override;

 private:
  friend base::Result<std::unique_ptr<VlanRouter>> SwextNewVlanRouter(int,
                                                                      const std::vector<uint16_t>&,
                                                                      int);
  explicit VlanRouter(void* ptr) : ptr_(ptr) {}
  base::SharedMutex mu_;            // shared by operations, exclusive by Close
  void* ptr_ TAMS_GUARDED_BY(mu_);  // null once closed
};

base::Result<std::unique_ptr<VlanRouter>> SwextNewVlanRouter(
    int guest_fd, const std::vector<uint16_t>& mac_prefix, int max_vlan_interfaces);

// The native constructors as the virtual network's bridge interface (one object per process).
std::shared_ptr<vnet::bridge::Swext> NativeSwext();

}  // namespace vodu::vzf

#endif  // TAMS_VODU_VZF_BRNET_H_
