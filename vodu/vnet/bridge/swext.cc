#include "vodu/vnet/bridge/swext.h"

#include <nlohmann/json.hpp>

namespace vodu::vnet::bridge {

std::string ToJson(const BridgeNetworkConfig& c) {
  nlohmann::ordered_json j;
  j["guestFd"] = c.GuestFd;
  j["shouldReadGuest"] = c.ShouldReadGuest;
  j["uuid"] = c.UUID;
  if (!c.Ip4Address.empty()) j["ip4Address"] = c.Ip4Address;
  j["ip4Mask"] = c.Ip4Mask;
  if (!c.Ip6Address.empty()) j["ip6Address"] = c.Ip6Address;
  if (!c.HostOverrideMAC.empty()) j["hostOverrideMac"] = c.HostOverrideMAC;
  if (!c.GuestMAC.empty()) j["guestMac"] = c.GuestMAC;
  if (!c.NDPReplyPrefix.empty()) j["ndpReplyPrefix"] = c.NDPReplyPrefix;
  j["allowMulticast"] = c.AllowMulticast;
  j["maxLinkMtu"] = c.MaxLinkMTU;
  return j.dump();
}

std::string VlanRouterConfigJson(int guest_fd, const std::vector<uint16_t>& mac_prefix,
                                 int max_vlan_interfaces) {
  nlohmann::ordered_json j;
  j["guestFd"] = guest_fd;
  j["macPrefix"] = mac_prefix;
  j["maxVlanInterfaces"] = max_vlan_interfaces;
  return j.dump();
}

}  // namespace vodu::vnet::bridge
