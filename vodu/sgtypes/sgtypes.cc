/*
 * Parses subnet and gateway texts into address bytes and derives from them the host's own address
 * on the bridge. Addresses and masks are byte vectors in network order, 4 long for IPv4 and 16 for
 * IPv6, so the mask arithmetic runs byte by byte. A text that does not parse ends the calculation
 * with kInvalidArgument.
 */
#include "vodu/sgtypes/sgtypes.h"

#include <arpa/inet.h>

#include <charconv>

namespace vodu::sgtypes {
namespace {

base::Result<std::vector<uint8_t>> ParseAddr(const std::string& text, int family) {
  std::vector<uint8_t> out(family == AF_INET ? 4 : 16);
  if (inet_pton(family, text.c_str(), out.data()) != 1) {
    return base::Error(base::ErrorKind::kInvalidArgument, "invalid IP address " + text);
  }
  return out;
}

base::Result<IPNet> ParsePrefix(const std::string& text, int family) {
  size_t slash = text.find('/');
  auto bad = base::Error(base::ErrorKind::kInvalidArgument, "invalid prefix " + text);
  if (slash == std::string::npos) return bad;
  TAMS_ASSIGN_OR_RETURN(std::vector<uint8_t> ip, ParseAddr(text.substr(0, slash), family));
  int len = -1;
  std::string_view l(text.data() + slash + 1, text.size() - slash - 1);
  auto r = std::from_chars(l.data(), l.data() + l.size(), len);
  // The whole rest must be a number in range: "24x" stops before the end, and 33 exceeds the 32
  // bits of an IPv4 address.
  if (r.ec != std::errc() || r.ptr != l.data() + l.size() || len < 0 || len > int(ip.size()) * 8) {
    return bad;
  }
  // The address keeps its host bits here; callers apply the mask.
  return IPNet{ip, PrefixMask(len, int(ip.size()))};
}

std::string Format(const std::vector<uint8_t>& b) {
  char buf[INET6_ADDRSTRLEN];
  int family = b.size() == 4 ? AF_INET : AF_INET6;
  if (inet_ntop(family, b.data(), buf, sizeof buf) == nullptr) return "";
  return buf;
}

}  // namespace

std::vector<uint8_t> PrefixMask(int prefix_len, int bytes) {
  std::vector<uint8_t> m(size_t(bytes), 0);
  int left = prefix_len;
  for (int i = 0; i < bytes; ++i) {
    if (left >= 8) {
      m[i] = 0xff;
      left -= 8;
    } else {
      // A 20-bit prefix gives ff ff f0 00: at the third byte 4 bits are left, and 0xff << 4 cut to
      // one byte is f0.
      m[i] = left > 0 ? uint8_t(0xff << (8 - left)) : 0;
      left = 0;
    }
  }
  return m;
}

std::string IPNet::IPString() const { return Format(IP); }
std::string IPNet::MaskString() const { return Format(Mask); }

base::Result<IPNet> DockerBridgeConfig::HostIP4() const {
  TAMS_ASSIGN_OR_RETURN(IPNet subnet, ParsePrefix(IP4Subnet, AF_INET));
  TAMS_ASSIGN_OR_RETURN(std::vector<uint8_t> gw, ParseAddr(IP4Gateway, AF_INET));
  IPNet host{subnet.IP, subnet.Mask};
  for (size_t i = 0; i < 4; ++i) host.IP[i] &= subnet.Mask[i];
  if (host.IP == gw) {
    for (size_t i = 0; i < 4; ++i) host.IP[i] |= uint8_t(~subnet.Mask[i]);
    host.IP[3] -= 1;
  }
  return host;
}

base::Result<IPNet> DockerBridgeConfig::HostIP6() const {
  TAMS_ASSIGN_OR_RETURN(IPNet subnet, ParsePrefix(IP6Subnet, AF_INET6));
  IPNet host{subnet.IP, subnet.Mask};
  // No gateway is consulted: fd00::/64 gives fd00::ffff:ffff:ffff:fffe. Up to /127 the filled last
  // byte is odd, so the subtraction never has to borrow.
  for (size_t i = 0; i < 16; ++i) host.IP[i] |= uint8_t(~subnet.Mask[i]);
  host.IP[15] -= 1;
  return host;
}

}  // namespace vodu::sgtypes
