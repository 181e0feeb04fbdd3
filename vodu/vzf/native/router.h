// File: vodu/vzf/native/router.h
//
// The VLAN router: one guest descriptor carrying several host-mode networks. A table of slots
// holds one host bridge each (brnet.h, created with shouldReadGuest false); the router's guest
// reader hands every guest frame to the bridge that its destination MAC names (prefix + slot
// byte), and every bridge writes its host frames to the shared descriptor. The router also runs
// the process's network-path monitor: every path change calls swext_net_cb_path_changed.
//
//   base::Result<std::shared_ptr<VlanRouter>> r = VlanRouter::Create(config);
//   base::Result<int> slot = (*r)->addBridge(bridge_config);   // or an error: its case name
//   (*r)->close();
//
// Errors are base::Result and base::Status; the text of a refusal is the case name that the
// flat C interface passes on ("interfaceNotFound", "router closed"), turned into text there only.
//
// Broadcast and solicited-node multicast from the guest go to the slot named by the sixth byte
// of their source MAC when that is one of the router's guest addresses (prefix + (slot | 0x80)):
// a guest network's ARP and NDP stay on its own host network. Frames from any other source go
// to every occupied slot, in slot order.
//
// Thread safety: every operation may be called from any thread; operations run one at a time
// (they take the router's operation lock, its serial queue) while guest frames are dispatched
// on the router's packet task. The slot table is changed and read under one lock; a bridge
// closed while dispatch still holds it touches no descriptor.
#ifndef TAMS_VODU_VZF_NATIVE_ROUTER_H_
#define TAMS_VODU_VZF_NATIVE_ROUTER_H_

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "platform/tap/pathmon.h"
#include "vodu/vzf/native/brnet.h"

namespace vodu::vzf::native {

struct VlanRouterConfig {
  int32_t guestFd = -1;
  std::vector<uint8_t> macPrefix;
  int64_t maxVlanInterfaces = 0;
};

// Decodes the JSON text; kInvalidArgument with the reason for a missing, mistyped or out of
// range key.
base::Result<VlanRouterConfig> DecodeVlanRouterConfig(const char* json);

class VlanRouter {
 public:
  static constexpr size_t kGuestReadSize = 65550;
  static base::Result<std::shared_ptr<VlanRouter>> Create(const VlanRouterConfig& config);
  ~VlanRouter();

  // The slot of the new bridge.
  base::Result<int> addBridge(const BridgeNetworkConfig& config) TAMS_LOCKS_EXCLUDED(op_mu_);
  base::Status removeBridge(uint32_t index) TAMS_LOCKS_EXCLUDED(op_mu_);
  base::Status renewBridge(uint32_t index) TAMS_LOCKS_EXCLUDED(op_mu_);
  void clearBridges() TAMS_LOCKS_EXCLUDED(op_mu_);
  void close() TAMS_LOCKS_EXCLUDED(op_mu_);

  // The bridge in a slot (tests), null when empty.
  std::shared_ptr<BridgeNetwork> bridge(size_t index) TAMS_LOCKS_EXCLUDED(table_mu_);

 private:
  explicit VlanRouter(const VlanRouterConfig& config);
  void Dispatch(uint8_t* frame, size_t len) TAMS_LOCKS_EXCLUDED(table_mu_);
  void ClearLocked() TAMS_REQUIRES(op_mu_);

  const VlanRouterConfig config_;
  base::Mutex op_mu_;  // serialises the operations (the router's queue)
  bool closed_ TAMS_GUARDED_BY(op_mu_) = false;
  base::Mutex table_mu_;
  std::vector<std::shared_ptr<BridgeNetwork>> slots_ TAMS_GUARDED_BY(table_mu_);
  std::unique_ptr<GuestReader> reader_;
  PacketLoop loop_;
  std::unique_ptr<platform::tap::PathMonitor> monitor_;
};

}  // namespace vodu::vzf::native

#endif  // TAMS_VODU_VZF_NATIVE_ROUTER_H_
