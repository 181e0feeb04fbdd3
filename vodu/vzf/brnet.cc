#include "vodu/vzf/brnet.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "vodu/vzf/bridge/bridge.h"
#include "vodu/vzf/cstr.h"

namespace vodu::vzf {

namespace {

// Adds `key` as an array of bytes; false when an element does not fit in a byte.
bool PutBytes(nlohmann::ordered_json& j, const char* key, const std::vector<uint16_t>& v,
              bool omit_empty) {
  if (v.empty() && omit_empty) return true;
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (uint16_t b : v) {
    if (b > 255) return false;
    a.push_back(b);
  }
  j[key] = std::move(a);
  return true;
}

base::Error ByteError(const char* key) {
  return base::MakeError(base::ErrorKind::kInvalidArgument, "encode ", key,
                         ": element out of byte range");
}

}  // namespace

base::Result<std::string> EncodeBridgeNetworkConfig(const BridgeNetworkConfig& c) {
  nlohmann::ordered_json j;
  j["guestFd"] = c.GuestFd;
  j["shouldReadGuest"] = c.ShouldReadGuest;
  j["uuid"] = c.UUID;
  if (!c.Ip4Address.empty()) j["ip4Address"] = c.Ip4Address;
  j["ip4Mask"] = c.Ip4Mask;
  if (!c.Ip6Address.empty()) j["ip6Address"] = c.Ip6Address;
  if (!PutBytes(j, "hostOverrideMac", c.HostOverrideMAC, true)) {
    return ByteError("hostOverrideMac");
  }
  if (!PutBytes(j, "guestMac", c.GuestMAC, true)) return ByteError("guestMac");
  if (!PutBytes(j, "ndpReplyPrefix", c.NDPReplyPrefix, true)) return ByteError("ndpReplyPrefix");
  j["allowMulticast"] = c.AllowMulticast;
  j["maxLinkMtu"] = c.MaxLinkMTU;
  try {
    return j.dump();
  } catch (const std::exception& e) {
    // Text that is not UTF-8 cannot be encoded.
    return base::MakeError(base::ErrorKind::kInvalidArgument, "encode bridge config: ", e.what());
  }
}

base::Result<std::string> EncodeVlanRouterConfig(int guest_fd,
                                                 const std::vector<uint16_t>& mac_prefix,
                                                 int64_t max_vlan_interfaces) {
  nlohmann::ordered_json j;
  j["guestFd"] = guest_fd;
  if (!PutBytes(j, "macPrefix", mac_prefix, false)) return ByteError("macPrefix");
  j["maxVlanInterfaces"] = max_vlan_interfaces;
  return j.dump();
}

// --- BridgeNetwork ------------------------------------------------------------------------------

base::Result<std::unique_ptr<BridgeNetwork>> SwextNewBrnet(const BridgeNetworkConfig& config) {
  TAMS_ASSIGN_OR_RETURN(std::string json, EncodeBridgeNetworkConfig(config));
  CStr text(json);
  GResultCreate r = swext_brnet_create(text.get());
  if (r.err != nullptr) return ErrFromC(r.err).error();
  return std::unique_ptr<BridgeNetwork>(new BridgeNetwork(r.ptr));
}

BridgeNetwork::~BridgeNetwork() { (void)Close(); }

base::Status BridgeNetwork::Close() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (ptr_ != nullptr) {
    swext_brnet_close(ptr_);
    ptr_ = nullptr;
  }
  return base::Ok();
}

// --- VlanRouter ---------------------------------------------------------------------------------

base::Result<std::unique_ptr<VlanRouter>> SwextNewVlanRouter(
    int guest_fd, const std::vector<uint16_t>& mac_prefix, int64_t max_vlan_interfaces) {
  TAMS_ASSIGN_OR_RETURN(std::string json,
                        EncodeVlanRouterConfig(guest_fd, mac_prefix, max_vlan_interfaces));
  CStr text(json);
  void* p = swext_vlanrouter_new(text.get());
  if (p == nullptr) return base::Error(base::ErrorKind::kUnknown, "create failed");
  return std::unique_ptr<VlanRouter>(new VlanRouter(p));
}

VlanRouter::~VlanRouter() { (void)Close(); }

base::Result<int64_t> VlanRouter::AddBridge(const BridgeNetworkConfig& config) {
  TAMS_ASSIGN_OR_RETURN(std::string json, EncodeBridgeNetworkConfig(config));
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (ptr_ == nullptr) return base::Error(kErrRouterClosed);
  CStr text(json);
  GResultIntErr r = swext_vlanrouter_addBridge(ptr_, text.get());
  if (r.err != nullptr) return ErrFromC(r.err).error();
  return r.value;
}

base::Status VlanRouter::RemoveBridge(uint32_t index) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (ptr_ == nullptr) return base::Error(kErrRouterClosed);
  return ErrFromC(swext_vlanrouter_removeBridge(ptr_, index).err);
}

base::Status VlanRouter::RenewBridge(uint32_t index) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (ptr_ == nullptr) return base::Error(kErrRouterClosed);
  return ErrFromC(swext_vlanrouter_renewBridge(ptr_, index, 0).err);
}

base::Status VlanRouter::ClearBridges() {
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (ptr_ == nullptr) return base::Error(kErrRouterClosed);
  swext_vlanrouter_clearBridges(ptr_);
  return base::Ok();
}

base::Status VlanRouter::Close() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (ptr_ != nullptr) {
    swext_vlanrouter_close(ptr_);
    ptr_ = nullptr;
  }
  return base::Ok();
}

}  // namespace vodu::vzf
