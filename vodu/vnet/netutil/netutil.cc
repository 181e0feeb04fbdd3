/*
 * Judges whether an address may be forwarded, turns literals and socket addresses into the stack's
 * address type, and finds the host's own outgoing addresses. The forwarding check reduces IPv4 and
 * mapped IPv6 to one IPv4 byte test, so both forms of an address get the same verdict. The
 * default-address functions share one socket probe, whose result goes through the ordinary
 * sockaddr conversion. Nothing is kept between calls.
 */
#include "vodu/vnet/netutil/netutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/fd.h"

namespace vodu::vnet::netutil {
namespace {

namespace tcpip = pkg::tcpip;

// Probe targets: nothing is sent to them (connecting a UDP socket only picks a route), and any
// address outside the host's own networks makes the kernel choose its default route.
// Documentation ranges serve as well as any public address.
constexpr const char* kProbe4 = "192.0.2.53";
constexpr const char* kProbe6 = "2001:db8::53";
constexpr uint16_t kProbePort = 33000;

// Compares the first 12 network-order bytes with ::ffff:0:0/96; on a match the IPv4 address is
// bytes 12 to 15.
bool IsMapped(const std::array<uint8_t, 16>& b) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b.data(), kPrefix, sizeof kPrefix) == 0;
}

bool ShouldForward4(const uint8_t* b) {
  // The mask keeps the top four bits, so first bytes 224 (0xe0) to 239 (0xef) match and 240 (0xf0)
  // does not.
  if ((b[0] & 0xf0) == 0xe0) return false;       // 224.0.0.0/4
  if (b[0] == 169 && b[1] == 254) return false;  // 169.254.0.0/16
  if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
  return true;
}

// Returns the local socket address the kernel chose on connect; its port is ephemeral and the
// callers ignore it. An unsupported family or a missing route shows up as a failed socket or
// connect call and gives nullopt.
std::optional<sockaddr_storage> LocalAddrFor(int family, const char* target) {
  base::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(kProbePort);
    inet_pton(AF_INET, target, &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(kProbePort);
    inet_pton(AF_INET6, target, &a->sin6_addr);
    len = sizeof *a;
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &llen) != 0) {
    return std::nullopt;
  }
  return local;
}

}  // namespace

bool ShouldForward(const tcpip::Address& addr) {
  if (addr.Len() == 4) return ShouldForward4(addr.Raw().data());
  // An address of another length, such as the empty one, matches no refused range and passes.
  if (addr.Len() != 16) return true;
  const std::array<uint8_t, 16>& b = addr.Raw();
  if (IsMapped(b)) return ShouldForward4(b.data() + 12);
  if (b[0] == 0xff) return false;                           // ff00::/8
  // The second byte's top two bits must be 10: febf (0xbf & 0xc0 = 0x80) is still link-local, fec0
  // (0xc0) is not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  return true;
}

tcpip::Address ParseTcpipAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  std::array<uint8_t, 4> v4;
  if (inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return tcpip::AddrFrom4(v4);
  std::array<uint8_t, 16> v6;
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) {
    if (IsMapped(v6)) return tcpip::AddrFrom4({v6[12], v6[13], v6[14], v6[15]});
    return tcpip::AddrFrom16(v6);
  }
  std::fprintf(stderr, "ParseTcpipAddress: invalid address literal \"%s\"\n", s.c_str());
  std::abort();
}

tcpip::Address AddrFromNetip(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &a->sin_addr, 4);
    return tcpip::AddrFrom4(b);
  }
  if (sa.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &a->sin6_addr, 16);
    return tcpip::AddrFrom16(b);
  }
  return tcpip::Address();
}

std::optional<tcpip::Address> GetDefaultAddress4() {
  std::optional<sockaddr_storage> local = LocalAddrFor(AF_INET, kProbe4);
  if (!local) return std::nullopt;
  tcpip::Address a = AddrFromNetip(*local);
  if (a.Len() == 16) a = a.To4();
  if (a.Len() != 4) return std::nullopt;
  return a;
}

std::optional<tcpip::Address> GetDefaultAddress6() {
  std::optional<sockaddr_storage> local = LocalAddrFor(AF_INET6, kProbe6);
  if (!local) return std::nullopt;
  tcpip::Address a = AddrFromNetip(*local);
  if (a.Len() == 4) {
    const std::array<uint8_t, 16>& r = a.Raw();
    return tcpip::AddrFrom16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, r[0], r[1], r[2], r[3]});
  }
  if (a.Len() != 16) return std::nullopt;
  return a;
}

}  // namespace vodu::vnet::netutil
