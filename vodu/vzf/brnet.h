// File: vodu/vzf/brnet.h
//
// The service's side of host bridges and the VLAN router: the records handed to the native
// module as JSON, and the handles that own a native bridge or router.
//
//   vodu::vzf::BridgeNetworkConfig c;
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
//   TAMS_ASSIGN_OR_RETURN(int64_t slot, r->AddBridge(c));          // 0, 1, ...
//   r->RemoveBridge(slot);  r->Close();                            // later calls: "router closed"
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
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace vodu::vzf {

struct BridgeNetworkConfig {
  int GuestFd = -1;
  bool ShouldReadGuest = false;
  std::string UUID;
  std::string Ip4Address;  // left out when empty
  std::string Ip4Mask;
  std::string Ip6Address;                 // left out when empty
  std::vector<uint16_t> HostOverrideMAC;  // left out when empty
  std::vector<uint16_t> GuestMAC;         // left out when empty
  std::vector<uint16_t> NDPReplyPrefix;   // left out when empty
  bool AllowMulticast = false;
  int64_t MaxLinkMTU = 0;
};

// The JSON text, keys in the record's order; an element above 255 is an encoding error.
base::Result<std::string> EncodeBridgeNetworkConfig(const BridgeNetworkConfig& c);
base::Result<std::string> EncodeVlanRouterConfig(int guest_fd,
                                                 const std::vector<uint16_t>& mac_prefix,
                                                 int64_t max_vlan_interfaces);

class BridgeNetwork {
 public:
  ~BridgeNetwork();
  BridgeNetwork(const BridgeNetwork&) = delete;
  BridgeNetwork& operator=(const BridgeNetwork&) = delete;
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<BridgeNetwork>> SwextNewBrnet(const BridgeNetworkConfig&);
  explicit BridgeNetwork(void* ptr) : ptr_(ptr) {}
  std::shared_mutex mu_;
  void* ptr_;  // guarded by mu_; null once closed
};

base::Result<std::unique_ptr<BridgeNetwork>> SwextNewBrnet(const BridgeNetworkConfig& config);

// The error of every call on a closed router.
inline constexpr base::ErrorTag kErrRouterClosed{"router closed", base::ErrorKind::kClosed};

class VlanRouter {
 public:
  ~VlanRouter();
  VlanRouter(const VlanRouter&) = delete;
  VlanRouter& operator=(const VlanRouter&) = delete;

  base::Result<int64_t> AddBridge(const BridgeNetworkConfig& config);
  base::Status RemoveBridge(uint32_t index);
  base::Status RenewBridge(uint32_t index);
  base::Status ClearBridges();
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<VlanRouter>> SwextNewVlanRouter(int,
                                                                      const std::vector<uint16_t>&,
                                                                      int64_t);
  explicit VlanRouter(void* ptr) : ptr_(ptr) {}
  std::shared_mutex mu_;  // shared by operations, exclusive by Close
  void* ptr_;             // guarded by mu_; null once closed
};

base::Result<std::unique_ptr<VlanRouter>> SwextNewVlanRouter(
    int guest_fd, const std::vector<uint16_t>& mac_prefix, int64_t max_vlan_interfaces);

}  // namespace vodu::vzf

#endif  // TAMS_VODU_VZF_BRNET_H_
