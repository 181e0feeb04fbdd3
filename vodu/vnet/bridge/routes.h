// File: vodu/vnet/bridge/routes.h
//
// Route checks for the host bridges: does the host's routing table lead a subnet somewhere?
//
//   TAMS_ASSIGN_OR_RETURN(IPPrefix p4, IPPrefix::Parse("198.19.249.0/24"));
//   TAMS_ASSIGN_OR_RETURN(bool routed, HasAnyValidRoutes(std::nullopt, p4, std::nullopt));
//   TAMS_ASSIGN_OR_RETURN(std::vector<RouteMessage> table, getRoutingTable());
//   TAMS_ASSIGN_OR_RETURN(bool v4, HasValidRoute(table, p4));
//
// The table is the kernel's (an rtnetlink RTM_GETROUTE dump of every family and table, unicast
// and local routes) in the calling thread's network namespace. Each route becomes a
// `RouteMessage`: flags and addresses by role (0 destination, 1 gateway, 2 netmask). Flags:
// - kRtfGateway: the route has a next hop (RTA_GATEWAY, RTA_VIA or a multipath list);
// - kRtfHost: the destination has its family's full length (/32, /128);
// - kRtfStatic: added by an administrator or at boot (rtm_protocol boot or static); interface
//   routes that the kernel adds (protocol kernel) and routes of routing daemons are not static;
// - kRtfGlobal: the default route (destination length 0), which leads everywhere and so says
//   nothing about one subnet.
//
// A route is valid for a prefix when it is neither global nor a host route, its destination and
// netmask are addresses, its prefix (the destination masked to the netmask's bit count)
// contains the prefix's base address, and it has a gateway or is not static. A route of the
// other family never contains the address.
//
// Errors: "fetch rib: ..." (netlink failed), "parse rib: ..." (a malformed dump); HasValidRoute
// "prefix: ..." when a netmask has more bits than its destination's family;
// HasAnyValidRoutes wraps them in "get routing table: ", "route4: " and "route6: ".
//
// Thread safety: pure functions and values; any thread.
#ifndef TAMS_VODU_VNET_BRIDGE_ROUTES_H_
#define TAMS_VODU_VNET_BRIDGE_ROUTES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vodu::vnet::bridge {

// An IP prefix as written: the address keeps the bits beyond the length (Masked() clears them).
struct IPPrefix {
  std::vector<uint8_t> addr;  // 4 or 16 bytes
  int bits = 0;

  // "198.19.249.0/24", "fd07:b51a:cc66:0::/64"; errors "invalid prefix: <text>".
  static base::Result<IPPrefix> Parse(std::string_view text);
  bool Is4() const { return addr.size() == 4; }
  IPPrefix Masked() const;
  // Same family and the first `bits` bits equal.
  bool Contains(const std::vector<uint8_t>& ip) const;
  // Address (dotted, or canonical compressed lower-case IPv6), a slash and the length.
  std::string String() const;
  bool operator==(const IPPrefix&) const = default;
};

// Dotted IPv4 or canonical IPv6 text of 4 or 16 bytes; "invalid IP" for anything else.
std::string FormatIP(const std::vector<uint8_t>& ip);

inline constexpr uint32_t kRtfGateway = 0x2;
inline constexpr uint32_t kRtfHost = 0x4;
inline constexpr uint32_t kRtfStatic = 0x800;
inline constexpr uint32_t kRtfGlobal = 0x40000000;

// An address of a route message: IPv4 (4 bytes), IPv6 (16 bytes), or another kind (a link-layer
// address; `family` 0 with no bytes for none).
struct RouteAddr {
  int family = 0;  // AF_INET, AF_INET6, or another family
  std::vector<uint8_t> bytes;
};

struct RouteMessage {
  uint32_t flags = 0;
  std::vector<RouteAddr> addrs;  // 0 destination, 1 gateway, 2 netmask
};

// The IP address of a route-message address; none for other kinds.
std::optional<std::vector<uint8_t>> ipOfAddr(const RouteAddr& a);

// Converts one rtnetlink route message (struct rtmsg and its attributes, `len` bytes from the
// start of the rtmsg). Routes that are not unicast or local give none; malformed attributes an
// error.
base::Result<std::optional<RouteMessage>> ParseRouteMessage(const uint8_t* rtm, size_t len);

base::Result<std::vector<RouteMessage>> getRoutingTable();
base::Result<bool> HasValidRoute(const std::vector<RouteMessage>& messages, const IPPrefix& prefix);
base::Result<bool> HasAnyValidRoutes(const std::vector<RouteMessage>* messages,
                                     const std::optional<IPPrefix>& prefix4,
                                     const std::optional<IPPrefix>& prefix6);

}  // namespace vodu::vnet::bridge

#endif  // TAMS_VODU_VNET_BRIDGE_ROUTES_H_
