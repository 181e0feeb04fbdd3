// File: pkg/tcpip/stack/route.h
//
// Route: how to send to one remote address. It names the NIC that sends, the local address (a
// referenced entry of an address table), the next hop, the remote link address once known, and
// whether packets leave on the link (`PacketOut`), are looped back into the stack
// (`PacketLoop`), or both. `Stack::FindRoute` builds routes; transport endpoints and the IP layer
// keep them, write through them and release them.
//
//   ErrorOr<std::shared_ptr<Route>> found = stack->FindRoute(0, {}, remote, 0x0800, false);
//   if (!found) return found.error();
//   std::shared_ptr<Route> r = std::move(*found);
//   Error werr = r->WritePacket({.Protocol = 17, .TTL = r->DefaultTTL()}, pkt);
//   r->ConfirmReachable();              // TCP saw the peer acknowledge new data
//   r->Release();
//
// Resolution: a route on a link that needs link addresses resolves its next hop (`NextHop`
// when set, else the remote address) through the outgoing NIC's neighbour cache on first use
// and caches the neighbour entry it used; `resolvedFieldsOrPending` answers without the cache's
// map while
// that entry knows the address. A pending resolution gives `ErrWouldBlock` and the NIC parks the
// packet (pending_packets.h).
//
// Contract:
// - Shared by its holders (`std::shared_ptr`). The route holds one reference on its local address
//   entry; `Acquire` takes one more for another holder, `Release` drops one, and the destructor
//   drops whatever is left, so a holder that never calls `Release` leaks nothing.
// - The fixed part (addresses, NICs, `Loop`) never changes; `mu` guards the address entry, the
//   remote link address and the cached neighbour entry. Lock order: route, then address table,
//   then address entry; the route's lock is never held while it calls the neighbour cache.
// - Validity is not stored: every write tests it, so a route stops working
//   (`ErrInvalidEndpointState`) while its NIC is disabled or its address is gone, and works again
//   when that is undone.
// - Building a route from NICs of two stacks, and a failed `Acquire`, are fatal faults.
#ifndef TAMS_PKG_TCPIP_STACK_ROUTE_H_
#define TAMS_PKG_TCPIP_STACK_ROUTE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>

#include "pkg/sync/mutex.h"
#include "pkg/tcpip/stack/neighbor_cache.h"
#include "pkg/tcpip/stack/registration.h"

namespace pkg::tcpip::stack {

class NIC;
class Stack;

struct ResolvedFieldsResult {
  stack::RouteInfo RouteInfo;
  Error Err;
};

using ResolvedFieldsCallback = std::function<void(const ResolvedFieldsResult&)>;

// The fixed part of a route: a RouteInfo without the remote link address, which may change.
struct FixedRouteInfo {
  Address RemoteAddress;
  Address LocalAddress;
  LinkAddress LocalLinkAddress;
  Address NextHop;
  NetworkProtocolNumber NetProto = 0;
  PacketLooping Loop = 0;
};

class Route {
 public:
  ~Route();
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;

  // Construction (route lookup). Each takes over the caller's reference on `entry`.
  //
  // An empty local address becomes the entry's, an empty remote address the local one; null
  // (and the entry's reference dropped) when the NICs differ and the local address is IPv6
  // link-local, so a forwarded route never leaves with a link-local source.
  static std::shared_ptr<Route> constructAndValidateRoute(
      NetworkProtocolNumber proto, AddressEndpointRef entry, std::shared_ptr<NIC> local_nic,
      std::shared_ptr<NIC> outgoing_nic, const Address& gateway, const Address& local,
      const Address& remote, bool handle_local, bool multicast_loop);
  static std::shared_ptr<Route> makeRoute(NetworkProtocolNumber proto, const Address& gateway,
                                          const Address& local, const Address& remote,
                                          std::shared_ptr<NIC> outgoing_nic,
                                          std::shared_ptr<NIC> local_nic, AddressEndpointRef entry,
                                          bool handle_local, bool multicast_loop);
  // A route to one of the stack's own addresses: looped back, never resolved.
  static std::shared_ptr<Route> makeLocalRoute(NetworkProtocolNumber proto, const Address& local,
                                               const Address& remote,
                                               std::shared_ptr<NIC> outgoing_nic,
                                               std::shared_ptr<NIC> local_nic,
                                               AddressEndpointRef entry);

  // The fixed part; no lock.
  const Address& RemoteAddress() const { return info_.RemoteAddress; }
  const Address& LocalAddress() const { return info_.LocalAddress; }
  const tcpip::LinkAddress& LocalLinkAddress() const { return info_.LocalLinkAddress; }
  const Address& NextHop() const { return info_.NextHop; }
  NetworkProtocolNumber NetProto() const { return info_.NetProto; }
  PacketLooping Loop() const { return info_.Loop; }
  // The outgoing NIC's identifier.
  tcpip::NICID NICID() const;
  const std::shared_ptr<NIC>& OutgoingNIC() const { return outgoing_nic_; }
  const std::shared_ptr<NIC>& LocalAddressNIC() const { return local_nic_; }
  stack::Stack* Stack() const;

  // The fixed part and the remote link address, under the read lock.
  RouteInfo Fields() const;
  tcpip::LinkAddress RemoteLinkAddress() const;

  // From the outgoing NIC's network endpoint of `NetProto` (0 when it has none).
  uint16_t MaxHeaderLength() const;
  uint32_t MTU() const;
  uint8_t DefaultTTL() const;
  // Error: ErrInvalidEndpointState when the route is not valid for sending (nothing written);
  // else the network endpoint's.
  Error WritePacket(const NetworkHeaderParams& params, PacketBuffer* pkt);
  Error WriteHeaderIncludedPacket(PacketBuffer* pkt);

  // The pseudo-header sum from LocalAddress to RemoteAddress.
  uint16_t PseudoHeaderChecksum(TransportProtocolNumber proto, uint16_t total_len) const;
  // False for looped-back routes, loopback links and links that compute transmit checksums.
  bool RequiresTXTransportChecksum() const;
  bool HasSaveRestoreCapability() const;
  bool HasDisconnectOkCapability() const;
  // Segmentation offload of the outgoing link (registration.h, GSOEndpoint): its largest
  // packet (0 without offload), and whether the link's peer or the stack cuts the segments.
  uint32_t GSOMaxSize() const;
  bool HasHostGSOCapability() const;
  bool HasPellitonGSOCapability() const;
  // The remote address is 255.255.255.255 or the broadcast address of the local subnet.
  bool IsOutboundBroadcast() const;
  bool IsResolutionRequired() const;

  // Sets the remote link address.
  void ResolveWith(const tcpip::LinkAddress& addr);
  // What `resolvedFieldsOrPending` gives: the route's fields with the next hop's link address
  // (when known), the completion queue of a pending resolution (null when none), and none or
  // ErrWouldBlock. With ErrWouldBlock the fields are still the route's, and `Pending` is what to
  // wait on.
  struct [[nodiscard]] Resolution {
    RouteInfo Fields;
    CompletionQueue Pending;
    Error Err;
  };

  // Only the error of `resolvedFieldsOrPending`.
  Error ResolvedFields(ResolvedFieldsCallback cb);
  // The route's fields, or the resolution to wait for. `cb`, when given, is called once with the
  // result: at once when no resolution is pending, else when it ends.
  Resolution resolvedFieldsOrPending(ResolvedFieldsCallback cb);
  // Tells the cached neighbour entry that an upper layer saw the neighbour answer.
  void ConfirmReachable();

  // Another holder: one more address reference.
  void Acquire();
  // A holder is done: drops one address reference (nothing when none is left).
  void Release();

  // All must hold: the outgoing NIC is enabled, the local address is usable on its NIC, and a
  // route across two NICs either forwards or reaches a local address with local handling on.
  bool isValidForOutgoing() const;

 private:
  Route(FixedRouteInfo info, std::shared_ptr<NIC> local_nic, std::shared_ptr<NIC> outgoing_nic,
        AddressEndpointRef entry);
  static std::shared_ptr<Route> makeRouteInner(NetworkProtocolNumber proto, const Address& local,
                                               const Address& remote,
                                               std::shared_ptr<NIC> outgoing_nic,
                                               std::shared_ptr<NIC> local_nic,
                                               AddressEndpointRef entry, PacketLooping loop);
  bool isValidForOutgoingRLocked() const TAMS_REQUIRES_SHARED(mu_);
  bool isResolutionRequiredRLocked() const TAMS_REQUIRES_SHARED(mu_);
  RouteInfo fieldsRLocked() const TAMS_REQUIRES_SHARED(mu_);
  std::shared_ptr<NetworkEndpoint> networkEndpoint() const;

  FixedRouteInfo info_;
  const std::shared_ptr<NIC> local_nic_;
  const std::shared_ptr<NIC> outgoing_nic_;
  // The outgoing NIC's resolver for NetProto when packets leave on a link that needs link
  // addresses (borrowed: the NIC outlives its routes).
  linkResolver* link_res_ = nullptr;

  mutable sync::RWMutex mu_;
  AddressEndpointRef local_address_endpoint_;
  int address_refs_ = 0;  // references held on local_address_endpoint_
  tcpip::LinkAddress remote_link_address_;
  std::shared_ptr<neighborEntry> neighbor_entry_;
};

}  // namespace pkg::tcpip::stack

#endif  // TAMS_PKG_TCPIP_STACK_ROUTE_H_
