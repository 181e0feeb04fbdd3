// File: pkg/tcpip/transport/internal/network/route_ops.h
//
// What the datagram endpoints ask of a route and of the stack beyond the core stack API: the
// route's network-endpoint figures (MTU, header room, default TTL), its checksum duty and
// broadcast test, the two write paths, subnet broadcast and multicast group membership. Each
// answer comes from the network endpoint of the route's protocol on its outgoing NIC.
//
//   uint32_t mtu = network::RouteMTU(*route);
//   Error err = network::RouteWritePacket(*route, {17, ttl, tos}, pkt);
//
// Errors: writes return the network endpoint's error, or ErrInvalidEndpointState when the
// route's NIC has no endpoint of its protocol (it was removed). Group membership gives
// ErrUnknownNICID for an unknown NIC and ErrNotSupported when the protocol keeps no groups.
//
// Thread safety: as the stack's; nothing here keeps state.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_INTERNAL_NETWORK_ROUTE_OPS_H_
#define TAMS_PKG_TCPIP_TRANSPORT_INTERNAL_NETWORK_ROUTE_OPS_H_

#include <cstdint>

#include "pkg/tcpip/address.h"
#include "pkg/tcpip/endpoint.h"
#include "pkg/tcpip/errors.h"
#include "pkg/tcpip/stack/registration.h"
#include "pkg/tcpip/stack/stack.h"

namespace pkg::tcpip::transport::internal::network {

uint32_t RouteMTU(const stack::Route& r);
uint16_t RouteMaxHeaderLength(const stack::Route& r);
uint8_t RouteDefaultTTL(const stack::Route& r);
// False when the link is a loopback link or computes transmit checksums itself.
bool RouteRequiresTXTransportChecksum(const stack::Route& r);
// The remote address is 255.255.255.255 or the broadcast address of the local address's subnet.
bool RouteIsOutboundBroadcast(const stack::Route& r);
Error RouteWritePacket(stack::Route& r, const stack::NetworkHeaderParams& params,
                       stack::PacketBuffer* pkt);
Error RouteWriteHeaderIncludedPacket(stack::Route& r, stack::PacketBuffer* pkt);

// `a` is the broadcast address of a subnet of an address of `proto` on NIC `nic`.
bool IsSubnetBroadcast(stack::Stack* s, NICID nic, NetworkProtocolNumber proto, const Address& a);
Error JoinGroup(stack::Stack* s, NetworkProtocolNumber proto, NICID nic, const Address& group);
Error LeaveGroup(stack::Stack* s, NetworkProtocolNumber proto, NICID nic, const Address& group);

}  // namespace pkg::tcpip::transport::internal::network

#endif  // TAMS_PKG_TCPIP_TRANSPORT_INTERNAL_NETWORK_ROUTE_OPS_H_
