// File: pkg/tcpip/network/internal/multicast/forward.h
//
// The multicast forwarding steps that IPv4 and IPv6 share: asking the route table for a packet's
// route (queueing the packet while none is installed), checking the input interface, and handing
// a copy to every outgoing interface whose minimum TTL (hop limit) the packet meets. What differs
// between the versions (headers, options or extension headers, the copy and write of one packet,
// the ICMP errors) stays with the version and is passed in as a callable.
//
//   // forwardMulticastPacket, after the version's own address and header checks:
//   return multicast::ForwardWithRouteTable(*protocol_, key, pkt, nicID,
//       [&](InstalledRoute* r) { return forwardValidatedMulticastPacket(pkt, r); });
//   // forwardValidatedMulticastPacket, also for packets that waited for their route:
//   return multicast::ForwardAlongRoute(*protocol_, stack, ProtocolNumber, route, pkt, key, ttl,
//       [&](stack::Route* r) { return forwardPacketWithRoute(r, pkt); });
//
// Contract:
// - No function takes or drops a reference of the packet; the route table keeps its own clone of
//   a queued packet.
// - Every function returns no error or one forwarding error kind; a result of the route table
//   that is not one of its three states is a programming fault ("unexpected
//   GetRouteResultState: %s").
// Thread safety: as the route table's and the callables'; nothing here holds a lock.
#ifndef TAMS_PKG_TCPIP_NETWORK_INTERNAL_MULTICAST_FORWARD_H_
#define TAMS_PKG_TCPIP_NETWORK_INTERNAL_MULTICAST_FORWARD_H_

#include <cstdint>
#include <memory>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/network/internal/ip/errors.h"
#include "pkg/tcpip/network/internal/multicast/route_table.h"
#include "pkg/tcpip/stack/stack.h"

namespace pkg::tcpip::network::internal::multicast {

// `Protocol` is the version's protocol: it has `multicastRouteTable()` (RouteTable&) and
// `emitMulticastEvent(fn)`, which runs `fn` (stack::MulticastForwardingEventDispatcher*) with the
// protocol's dispatcher when one is set.

// The route of `key` from the protocol's table: an installed route hands the packet to
// `forwardValidated` (InstalledRoute*) -> ForwardingError. Otherwise the packet waits in the
// table, a new pending route tells the dispatcher (`OnMissingRoute` with `inputNIC`), and the
// result is ErrHostUnreachable; a full pending queue gives ErrNoMulticastPendingQueueBufferSpace.
template <typename Protocol, typename ForwardValidatedFn>
ip::ForwardingError ForwardWithRouteTable(Protocol& p, const RouteTable::Key& key,
                                          stack::PacketBuffer* pkt, NICID inputNIC,
                                          ForwardValidatedFn&& forwardValidated) {
  auto [res, ok] = p.multicastRouteTable().GetRouteOrInsertPending(key, pkt);
  if (!ok) return ip::ErrNoMulticastPendingQueueBufferSpace;
  switch (res.state) {
    case GetRouteResultState::InstalledRouteFound:
      return forwardValidated(res.route.get());
    case GetRouteResultState::PacketQueuedInPendingRoute:
      return ip::ErrHostUnreachable;
    case GetRouteResultState::NoRouteFoundAndPendingInserted: {
      const stack::MulticastPacketContext ctx{key, inputNIC};
      p.emitMulticastEvent(
          [&ctx](stack::MulticastForwardingEventDispatcher* d) { d->OnMissingRoute(ctx); });
      return ip::ErrHostUnreachable;
    }
  }
  Fatal("unexpected GetRouteResultState: %s", String(res.state).c_str());
}

// Forwards `pkt` of flow `key`, with TTL (hop limit) `hopLimit`, along `route` through the NICs of
// `s` for network protocol `proto`. A packet from another interface than the route expects tells
// the dispatcher (`OnUnexpectedInputInterface`) and gives ErrUnexpectedMulticastInputInterface.
// Otherwise each outgoing interface, in the route's order, gets a copy: a TTL below the
// interface's `MinTTL`, or without a hop left (1 or less, whatever the threshold: a threshold of 0
// would otherwise let a TTL-0 packet through and wrap it to 255), gives ErrTTLExceeded and no ICMP
// error; without a route to the destination through the interface, ErrHostUnreachable; else
// `forwardWithRoute` (stack::Route*) -> ForwardingError sends it, after which the route is
// released. An interface's error ends the packet's forwarding there (the ICMP error of its kind
// was sent where it arose) and the next interface is tried; each success marks the route used at
// the stack clock's monotonic now. The result is then no error.
template <typename Protocol, typename ForwardWithRouteFn>
ip::ForwardingError ForwardAlongRoute(Protocol& p, stack::Stack* s, NetworkProtocolNumber proto,
                                      InstalledRoute* route, stack::PacketBuffer* pkt,
                                      const RouteTable::Key& key, uint8_t hopLimit,
                                      ForwardWithRouteFn&& forwardWithRoute) {
  const stack::MulticastRoute& mr = route->MulticastRoute;
  if (pkt->NICID != mr.ExpectedInputInterface) {
    const stack::MulticastPacketContext ctx{key, pkt->NICID};
    const NICID expected = mr.ExpectedInputInterface;
    p.emitMulticastEvent([&](stack::MulticastForwardingEventDispatcher* d) {
      d->OnUnexpectedInputInterface(ctx, expected);
    });
    return ip::ErrUnexpectedMulticastInputInterface;
  }
  auto forwardOne = [&](const stack::MulticastRouteOutgoingInterface& oif) -> ip::ForwardingError {
    if (hopLimit < oif.MinTTL || hopLimit <= 1) return ip::ErrTTLExceeded;
    std::shared_ptr<stack::Route> r = s->NewRouteForMulticast(oif.ID, key.Destination, proto);
    if (!r) return ip::ErrHostUnreachable;
    ip::ForwardingError e = forwardWithRoute(r.get());
    r->Release();
    return e;
  };
  for (const stack::MulticastRouteOutgoingInterface& oif : mr.OutgoingInterfaces) {
    if (ip::ForwardingError e = forwardOne(oif)) {
      ip::CheckForwardingError(e);
      continue;
    }
    route->SetLastUsedTimestamp(s->GetClock()->NowMonotonic());
  }
  return {};
}

// The route operations of the stack's multicast forwarding interface, shared by the IP versions'
// protocols: `class protocol : public RouteOperations<protocol>` with
// `friend class RouteOperations<protocol>`. The protocol keeps `EnableMulticastForwarding` and
// `DisableMulticastForwarding` (they guard its dispatcher with its own lock) and supplies:
//   stack::Stack* const stack_;
//   bool multicastForwarding();                                     // a dispatcher is set
//   RouteTable& multicastRouteTable();
//   Error validateUnicastSourceAndMulticastDestination(const Key&);  // ErrBadAddress or none
//   void forwardPendingMulticastPacket(stack::PacketBuffer*, InstalledRoute*);  // drops the ref
template <typename Protocol>
class RouteOperations : public stack::MulticastForwardingNetworkProtocol {
 public:
  // In this order: no dispatcher gives ErrNotPermitted; the version's address check its error;
  // a route without outgoing interfaces ErrMissingRequiredFields, an input or outgoing interface
  // that is not a NIC ErrUnknownNICID, an outgoing interface equal to the input one
  // ErrMulticastInputCannotBeOutput. Otherwise the route is installed and each packet that waited
  // for it is forwarded along it, oldest first.
  Error AddMulticastRoute(const RouteTable::Key& key, const stack::MulticastRoute& route) override {
    Protocol& p = self();
    if (!p.multicastForwarding()) return ErrNotPermitted;
    if (Error e = p.validateUnicastSourceAndMulticastDestination(key)) return e;
    if (route.OutgoingInterfaces.empty()) return ErrMissingRequiredFields;
    if (!p.stack_->HasNIC(route.ExpectedInputInterface)) return ErrUnknownNICID;
    for (const auto& oif : route.OutgoingInterfaces) {
      if (oif.ID == route.ExpectedInputInterface) return ErrMulticastInputCannotBeOutput;
      if (!p.stack_->HasNIC(oif.ID)) return ErrUnknownNICID;
    }
    RouteTable& table = p.multicastRouteTable();
    std::shared_ptr<InstalledRoute> installed = table.NewInstalledRoute(route);
    for (stack::PacketBuffer* q : table.AddInstalledRoute(key, installed)) {
      p.forwardPendingMulticastPacket(q, installed.get());
    }
    return kNoError;
  }

  // The address check's error, or ErrHostUnreachable for a route that is not installed.
  Error RemoveMulticastRoute(const RouteTable::Key& key) override {
    Protocol& p = self();
    if (Error e = p.validateUnicastSourceAndMulticastDestination(key)) return e;
    if (!p.multicastRouteTable().RemoveInstalledRoute(key)) return ErrHostUnreachable;
    return kNoError;
  }

  // The address check's error, or ErrHostUnreachable for a route that is not installed.
  ErrorOr<MonotonicTime> MulticastRouteLastUsedTime(const RouteTable::Key& key) override {
    Protocol& p = self();
    if (Error e = p.validateUnicastSourceAndMulticastDestination(key)) return e;
    auto [t, ok] = p.multicastRouteTable().GetLastUsedTimestamp(key);
    if (!ok) return ErrHostUnreachable;
    return t;
  }

 private:
  Protocol& self() { return static_cast<Protocol&>(*this); }
};

}  // namespace pkg::tcpip::network::internal::multicast

#endif  // TAMS_PKG_TCPIP_NETWORK_INTERNAL_MULTICAST_FORWARD_H_
