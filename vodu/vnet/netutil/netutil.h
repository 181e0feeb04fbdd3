// File: vodu/vnet/netutil/netutil.h
//
// Address helpers shared by the network set-up, the forwarders and the DNS server:
//
//   if (!netutil::ShouldForward(id.LocalAddress)) return;           // never forwarded outside
//   tcpip::Address gw = netutil::ParseTcpipAddress("198.19.248.1"); // a literal of the plan
//   tcpip::Address a = netutil::AddrFromNetip(peer_sockaddr);       // host address -> stack
//   std::optional<tcpip::Address> me = netutil::GetDefaultAddress4();
//
// Contract:
// - `ShouldForward` is false for multicast (224.0.0.0/4, ff00::/8), link-local unicast
//   (169.254.0.0/16, fe80::/10) and 255.255.255.255; an IPv4-mapped IPv6 address is judged by its
//   IPv4 part. Everything else is true (loopback, unspecified, private, subnet broadcasts).
// - `ParseTcpipAddress` takes a literal without zone; IPv4 and IPv4-mapped IPv6 give 4 bytes,
//   other IPv6 16 bytes. An invalid literal is a programming error: the process aborts.
// - `AddrFromNetip`: AF_INET gives 4 bytes; AF_INET6 16 bytes (a mapped address stays mapped,
//   the scope is dropped); any other family the empty address.
// - `GetDefaultAddress4/6` ask the host which local address its default route would use, by
//   connecting a UDP socket (which sends nothing) to an address beyond every local network. No
//   default route, no network: none. They never fail otherwise.
//
// Thread safety: pure functions; any thread.
#ifndef TAMS_VODU_VNET_NETUTIL_NETUTIL_H_
#define TAMS_VODU_VNET_NETUTIL_NETUTIL_H_

#include <sys/socket.h>

#include <optional>
#include <string_view>

#include "pkg/tcpip/address.h"

namespace vodu::vnet::netutil {

bool ShouldForward(const pkg::tcpip::Address& addr);
pkg::tcpip::Address ParseTcpipAddress(std::string_view text);
pkg::tcpip::Address AddrFromNetip(const sockaddr_storage& sa);
std::optional<pkg::tcpip::Address> GetDefaultAddress4();
std::optional<pkg::tcpip::Address> GetDefaultAddress6();

}  // namespace vodu::vnet::netutil

#endif  // TAMS_VODU_VNET_NETUTIL_NETUTIL_H_
