/*
 * Passes the plain route queries and both write paths straight to stack::Route, and adds logic of
 * its own for the TTL fallback, broadcast matching and group membership. Both broadcast tests walk
 * a NIC's primary addresses through AnySubnet and judge each one with IsBroadcastOf. JoinGroup and
 * LeaveGroup share Groups to find the endpoint that keeps the groups.
 */
#include "pkg/tcpip/transport/internal/network/route_ops.h"

#include <memory>

#include "pkg/tcpip/header/ipv4.h"

namespace pkg::tcpip::transport::internal::network {

namespace {

// The subnets of the addresses of `proto` on `nic`.
template <typename F>
bool AnySubnet(const std::shared_ptr<stack::NIC>& nic, NetworkProtocolNumber proto, F&& f) {
  // A missing NIC, endpoint or addressable side reads as no match, so callers cannot tell it from
  // a plain false.
  if (!nic) return false;
  auto ep = nic->GetNetworkEndpoint(proto);
  if (!ep || ep->Addressable() == nullptr) return false;
  for (const AddressWithPrefix& a : ep->Addressable()->PrimaryAddresses()) {
    if (f(a)) return true;
  }
  return false;
}

bool IsBroadcastOf(const AddressWithPrefix& a, const Address& addr) {
  // /31 and /32 subnets have no broadcast address.
  if (a.address.Len() != 4 || a.prefix_len >= 31) return false;
  return a.Subnet().IsBroadcast(addr);
}

// The returned pointer is borrowed from `*hold`, so the caller must keep `hold` alive while using
// it. `*err` is written only when the result is null.
stack::GroupAddressableEndpoint* Groups(stack::Stack* s, NetworkProtocolNumber proto, NICID nic,
                                        std::shared_ptr<stack::NetworkEndpoint>* hold, Error* err) {
  auto n = s->GetNIC(nic);
  if (!n) {
    *err = ErrUnknownNICID;
    return nullptr;
  }
  *hold = n->GetNetworkEndpoint(proto);
  // A null endpoint casts to null, so a NIC without `proto` also ends in ErrNotSupported.
  auto* g = dynamic_cast<stack::GroupAddressableEndpoint*>(hold->get());
  if (g == nullptr) *err = ErrNotSupported;
  return g;
}

}  // namespace

// The route answers from its outgoing NIC's network endpoint.
uint32_t RouteMTU(const stack::Route& r) { return r.MTU(); }

uint16_t RouteMaxHeaderLength(const stack::Route& r) { return r.MaxHeaderLength(); }

uint8_t RouteDefaultTTL(const stack::Route& r) {
  const uint8_t ttl = r.DefaultTTL();
  // A zero TTL would not survive a hop, so 0 becomes 64; 1 to 255 pass unchanged.
  return ttl == 0 ? 64 : ttl;
}

// Looped-back routes, loopback links and links that compute checksums need none.
bool RouteRequiresTXTransportChecksum(const stack::Route& r) {
  return r.RequiresTXTransportChecksum();
}

bool RouteIsOutboundBroadcast(const stack::Route& r) {
  const Address& remote = r.RemoteAddress();
  if (remote == header::IPv4Broadcast()) return true;
  if (remote.Len() != 4) return false;
  const Address local = r.LocalAddress();
  return AnySubnet(r.OutgoingNIC(), r.NetProto(), [&](const AddressWithPrefix& a) {
    // Only the subnet of the route's own local address counts; the broadcast address of another
    // subnet on the same NIC does not match.
    return a.address == local && IsBroadcastOf(a, remote);
  });
}

// The route's writes resolve the next hop (packets wait while it resolves) and loop back
// local destinations.
Error RouteWritePacket(stack::Route& r, const stack::NetworkHeaderParams& params,
                       stack::PacketBuffer* pkt) {
  return r.WritePacket(params, pkt);
}

Error RouteWriteHeaderIncludedPacket(stack::Route& r, stack::PacketBuffer* pkt) {
  return r.WriteHeaderIncludedPacket(pkt);
}

bool IsSubnetBroadcast(stack::Stack* s, NICID nic, NetworkProtocolNumber proto, const Address& a) {
  // Unlike the route test, this accepts the subnet of any primary address and has no special case
  // for 255.255.255.255.
  if (nic == 0) return false;
  return AnySubnet(s->GetNIC(nic), proto,
                   [&](const AddressWithPrefix& p) { return IsBroadcastOf(p, a); });
}

Error JoinGroup(stack::Stack* s, NetworkProtocolNumber proto, NICID nic, const Address& group) {
  std::shared_ptr<stack::NetworkEndpoint> hold;
  Error err;
  auto* g = Groups(s, proto, nic, &hold, &err);
  // `err` is read only when `g` is null, the case in which Groups has set it.
  return g ? g->JoinGroup(group) : err;
}

Error LeaveGroup(stack::Stack* s, NetworkProtocolNumber proto, NICID nic, const Address& group) {
  std::shared_ptr<stack::NetworkEndpoint> hold;
  Error err;
  auto* g = Groups(s, proto, nic, &hold, &err);
  return g ? g->LeaveGroup(group) : err;
}

}  // namespace pkg::tcpip::transport::internal::network
