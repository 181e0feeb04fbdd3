/*
 * Turns calls on bridge and router handles into calls on the native C interface. Configurations
 * are encoded as JSON first, so an encoding error returns before anything native runs; native
 * errors come back as base errors. Each handle owns one native pointer, guarded by its mutex and
 * set to null by Close, which the destructor also runs. Native at the end offers the same
 * constructors through the virtual network's abstract interface.
 */
#include "vodu/vzf/brnet.h"

#include "vodu/vzf/bridge/bridge.h"
#include "vodu/vzf/cstr.h"

namespace vodu::vzf {

// --- BridgeNetwork ------------------------------------------------------------------------------

base::Result<std::unique_ptr<BridgeNetwork>> SwextNewBrnet(const BridgeNetworkConfig& config) {
  TAMS_ASSIGN_OR_RETURN(std::string json, vnet::bridge::ToJson(config));
  CStr text(json);
  GResultCreate r = swext_brnet_create(text.get());
  if (r.err != nullptr) return ErrFromC(r.err).error();
  // The constructor is private and open to this friend function only, so std::make_unique could
  // not call it.
  return std::unique_ptr<BridgeNetwork>(new BridgeNetwork(r.ptr));
}

BridgeNetwork::~BridgeNetwork() { (void)Close(); }

base::Status BridgeNetwork::Close() {
  base::WriterMutexLock lock(&mu_);
  // The null check lets Close run again, as it does when the destructor follows an explicit Close,
  // without closing the native bridge twice.
  if (ptr_ != nullptr) {
    swext_brnet_close(ptr_);
    ptr_ = nullptr;
  }
  return base::Ok();
}

// --- VlanRouter ---------------------------------------------------------------------------------

base::Result<std::unique_ptr<VlanRouter>> SwextNewVlanRouter(
    int guest_fd, const std::vector<uint16_t>& mac_prefix, int max_vlan_interfaces) {
  TAMS_ASSIGN_OR_RETURN(std::string json, vnet::bridge::VlanRouterConfigJson(guest_fd, mac_prefix,
                                                                             max_vlan_interfaces));
  CStr text(json);
  void* p = swext_vlanrouter_new(text.get());
  // The native call reports failure only as a null pointer, with no error text, hence the fixed
  // message.
  if (p == nullptr) return base::Error(base::ErrorKind::kUnknown, "create failed");
  return std::unique_ptr<VlanRouter>(new VlanRouter(p));
}

VlanRouter::~VlanRouter() { (void)Close(); }

base::Result<int> VlanRouter::AddBridge(const BridgeNetworkConfig& config) {
  TAMS_ASSIGN_OR_RETURN(std::string json, vnet::bridge::ToJson(config));
  // Taken after the encoding, so a bad config gives its encoding error even on a closed router.
  // The shared lock lets operations overlap while keeping ptr_ alive until the native call
  // returns.
  base::ReaderMutexLock lock(&mu_);
  if (ptr_ == nullptr) return base::Error(kErrRouterClosed);
  CStr text(json);
  GResultIntErr r = swext_vlanrouter_addBridge(ptr_, text.get());
  if (r.err != nullptr) return ErrFromC(r.err).error();
  return int(r.value);
}

base::Status VlanRouter::RemoveBridge(int index) {
  base::ReaderMutexLock lock(&mu_);
  if (ptr_ == nullptr) return base::Error(kErrRouterClosed);
  // A negative index wraps past the last slot: the native side finds no such interface.
  return ErrFromC(swext_vlanrouter_removeBridge(ptr_, uint32_t(index)).err);
}

base::Status VlanRouter::RenewBridge(int index) {
  base::ReaderMutexLock lock(&mu_);
  if (ptr_ == nullptr) return base::Error(kErrRouterClosed);
  // The cast turns -1 into 4294967295, as in RemoveBridge.
  return ErrFromC(swext_vlanrouter_renewBridge(ptr_, uint32_t(index), 0).err);
}

base::Status VlanRouter::ClearBridges() {
  base::ReaderMutexLock lock(&mu_);
  if (ptr_ == nullptr) return base::Error(kErrRouterClosed);
  // ptr_ stays set, so the router is still open to AddBridge afterwards.
  swext_vlanrouter_clearBridges(ptr_);
  return base::Ok();
}

base::Status VlanRouter::Close() {
  // The exclusive lock waits for operations holding the shared one; those that come later see null
  // and return kErrRouterClosed.
  base::WriterMutexLock lock(&mu_);
  if (ptr_ != nullptr) {
    swext_vlanrouter_close(ptr_);
    ptr_ = nullptr;
  }
  return base::Ok();
}

// --- The virtual network's interface ---------------------------------------------------------

namespace {

class Native final : public vnet::bridge::Swext {
 public:
  base::Result<std::unique_ptr<vnet::bridge::BridgeNetwork>> SwextNewBrnet(
      const BridgeNetworkConfig& config) override {
    // The vzf:: qualifier is needed: the bare name would find this method itself.
    TAMS_ASSIGN_OR_RETURN(std::unique_ptr<BridgeNetwork> b, vzf::SwextNewBrnet(config));
    return std::unique_ptr<vnet::bridge::BridgeNetwork>(std::move(b));
  }
  base::Result<std::unique_ptr<vnet::bridge::VlanRouter>> SwextNewVlanRouter(
      int guest_fd, const std::vector<uint16_t>& mac_prefix, int max_vlan_interfaces) override {
    TAMS_ASSIGN_OR_RETURN(std::unique_ptr<VlanRouter> r,
                          vzf::SwextNewVlanRouter(guest_fd, mac_prefix, max_vlan_interfaces));
    return std::unique_ptr<vnet::bridge::VlanRouter>(std::move(r));
  }
};

}  // namespace

std::shared_ptr<vnet::bridge::Swext> NativeSwext() {
  // Initialised once even if first calls race; Native has no state, so callers can share it.
  static const std::shared_ptr<vnet::bridge::Swext> native = std::make_shared<Native>();
  return native;
}

}  // namespace vodu::vzf
