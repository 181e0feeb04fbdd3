#include "vodu/vnet/bridge/swext.h"

#include <nlohmann/json.hpp>

namespace vodu::vnet::bridge {
namespace {

// Adds `key` as an array of bytes (left out when empty and `omit_empty`); false when an element
// does not fit in a byte.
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

base::Result<std::string> ToJson(const BridgeNetworkConfig& c) {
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

base::Result<std::string> VlanRouterConfigJson(int guest_fd,
                                               const std::vector<uint16_t>& mac_prefix,
                                               int max_vlan_interfaces) {
  nlohmann::ordered_json j;
  j["guestFd"] = guest_fd;
  if (!PutBytes(j, "macPrefix", mac_prefix, false)) return ByteError("macPrefix");
  j["maxVlanInterfaces"] = max_vlan_interfaces;
  return j.dump();
}

}  // namespace vodu::vnet::bridge
