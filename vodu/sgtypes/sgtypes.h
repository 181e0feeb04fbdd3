// File: vodu/sgtypes/sgtypes.h
//
// The Docker bridge network configuration that the guest reports over host control, and the
// host-side addresses derived from it.
//
//   DockerBridgeConfig c{"172.17.0.0/16", "172.17.0.1", "fd00:1::/64", "docker0"};
//   auto h4 = c.HostIP4();   // {172.17.0.0, 255.255.0.0}
//   auto h6 = c.HostIP6();   // {fd00:1::ffff:ffff:ffff:fffe, ffff:ffff:ffff:ffff::}
//
// Contract: addresses are kept as the guest wrote them (text) so that records compare field by
// field and serve as map keys. `HostIP4`: when the subnet's network address equals the gateway,
// the broadcast address with 1 subtracted from its last byte, else the network address.
// `HostIP6`: the all-ones host part with 1 subtracted from the last byte. Both return the
// subnet's mask; an unparsable prefix or gateway is an error.
// Thread safety: plain values.
#ifndef TAMS_VODU_SGTYPES_SGTYPES_H_
#define TAMS_VODU_SGTYPES_SGTYPES_H_

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vodu::sgtypes {

// An address with its mask, 4 or 16 bytes each, in network byte order.
struct IPNet {
  std::vector<uint8_t> IP;
  std::vector<uint8_t> Mask;
  std::string IPString() const;
  std::string MaskString() const;
};

struct DockerBridgeConfig {
  std::string IP4Subnet;   // "172.17.0.0/16"
  std::string IP4Gateway;  // "172.17.0.1"
  std::string IP6Subnet;   // "fd00:1::/64"
  std::string GuestInterfaceName;

  auto operator<=>(const DockerBridgeConfig&) const = default;

  base::Result<IPNet> HostIP4() const;
  base::Result<IPNet> HostIP6() const;
};

// The mask of a prefix length for an address of `bytes` bytes.
std::vector<uint8_t> PrefixMask(int prefix_len, int bytes);

}  // namespace vodu::sgtypes

#endif  // TAMS_VODU_SGTYPES_SGTYPES_H_
