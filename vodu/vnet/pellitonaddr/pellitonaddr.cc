/*
 * Turns the text constants of the address plan into stack values handed out by reference. Each
 * accessor keeps its value in a function-local static, so parsing happens once, on the first call,
 * even with several threads calling. Subnets and MAC addresses pass through local parsers that
 * abort on bad text, while single addresses go straight to netutil.
 */
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vodu/vnet/netutil/netutil.h"

namespace vodu::vnet::pellitonaddr {
namespace {

namespace tcpip = pkg::tcpip;

// A constant of the plan that does not parse is a bug of this file: end at once, loudly.
[[noreturn]] void BadConstant(const char* what) {
  std::fprintf(stderr, "address plan: cannot parse %s\n", what);
  std::abort();
}

tcpip::Subnet ParseSubnet(const char* text) {
  const std::string s(text);
  const size_t slash = s.find('/');
  if (slash == std::string::npos) BadConstant(text);
  const tcpip::Address a = netutil::ParseTcpipAddress(s.substr(0, slash));
  const int prefix = std::atoi(s.c_str() + slash + 1);
  tcpip::Subnet net = tcpip::AddressWithPrefix{a, prefix}.Subnet();
  if (net.ID() != a) BadConstant(text);  // host bits set
  return net;
}

tcpip::LinkAddress ParseMAC(const char* text) {
  base::Result<tcpip::LinkAddress> m = tcpip::ParseMACAddress(text);
  // BadConstant does not return, so a failed result is never dereferenced.
  if (!m) BadConstant(text);
  return *m;
}

}  // namespace

// The expression becomes the static's initialiser, so it runs at the accessor's first call, not at
// program start.
#define PELLITON_ADDR(fn, expr)           \
  const tcpip::Address& fn() {            \
    static const tcpip::Address a = expr; \
    return a;                             \
  }
PELLITON_ADDR(GatewayIP4, netutil::ParseTcpipAddress(kGatewayIP4))
PELLITON_ADDR(GatewayIP6, netutil::ParseTcpipAddress(kGatewayIP6))
PELLITON_ADDR(GuestIP4, netutil::ParseTcpipAddress(kGuestIP4))
PELLITON_ADDR(GuestIP6, netutil::ParseTcpipAddress(kGuestIP6))
PELLITON_ADDR(ServicesIP4, netutil::ParseTcpipAddress(kServicesIP4))
PELLITON_ADDR(Services2IP4, netutil::ParseTcpipAddress(kServices2IP4))
PELLITON_ADDR(HostNatIP4, netutil::ParseTcpipAddress(kHostNatIP4))
PELLITON_ADDR(HostNatIP6, netutil::ParseTcpipAddress(kHostNatIP6))
PELLITON_ADDR(LoopbackPellitonIP4, netutil::ParseTcpipAddress("127.0.0.1"))
PELLITON_ADDR(LoopbackPellitonIP6, netutil::ParseTcpipAddress("::1"))
#undef PELLITON_ADDR

const tcpip::Subnet& LinkSubnet4() {
  static const tcpip::Subnet s = ParseSubnet(kLinkSubnet4);
  return s;
}
const tcpip::Subnet& LinkSubnet6() {
  static const tcpip::Subnet s = ParseSubnet(kLinkSubnet6);
  return s;
}
const tcpip::LinkAddress& GatewayMAC() {
  static const tcpip::LinkAddress m = ParseMAC(kGatewayMAC);
  return m;
}
const tcpip::LinkAddress& GuestMAC() {
  static const tcpip::LinkAddress m = ParseMAC(kGuestMAC);
  return m;
}

}  // namespace vodu::vnet::pellitonaddr
