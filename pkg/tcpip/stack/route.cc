/*
 * Builds routes that tie a local address to an outgoing NIC, then sends packets and resolves
 * next-hop link addresses through them. The static factories settle the addresses and the looping
 * mode, and makeRoute also fills in whatever link address is known up front. Writes recheck that
 * the route is still usable and hand the packet to the outgoing NIC's network endpoint, while
 * resolution goes through a neighbor cache entry that the route remembers. info_ and link_res_ are
 * set during construction and only read afterwards, whereas mu_ guards the address endpoint, its
 * reference count, the remote link address and the neighbor entry.
 */
#include "pkg/tcpip/stack/route.h"

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/header/checksum.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/stack/stack.h"

namespace pkg::tcpip::stack {

namespace {

// The length is checked first so that each header predicate sees only an address of its own
// family; an empty address is not multicast.
bool IsMulticast(const Address& a) {
  return (a.Len() == 4 && header::IsV4MulticastAddress(a)) ||
         (a.Len() == 16 && header::IsV6MulticastAddress(a));
}

const LinkAddress& BroadcastLinkAddress() {
  // Allocated once and never freed, so the returned reference stays valid even during static
  // destruction at exit.
  static const LinkAddress* b = new LinkAddress(std::string(6, '\xff'));
  return *b;
}

}  // namespace

Route::Route(FixedRouteInfo info, std::shared_ptr<NIC> local_nic, std::shared_ptr<NIC> outgoing_nic,
             AddressEndpointRef entry)
    : info_(std::move(info)),
      local_nic_(std::move(local_nic)),
      outgoing_nic_(std::move(outgoing_nic)) {
  sync::MutexLock l(&mu_);
  local_address_endpoint_ = std::move(entry);
  // The route adopts the reference the caller already holds on entry, so the count starts at 1
  // without an IncRef.
  address_refs_ = local_address_endpoint_ ? 1 : 0;
}

Route::~Route() {
  sync::MutexLock l(&mu_);
  // Drops the references not yet given back through Release. After two Acquire calls and one
  // Release the count is 1 + 2 - 1 = 2, so DecRef runs twice here.
  for (; address_refs_ > 0; address_refs_--) local_address_endpoint_->DecRef();
}

// Takes over the caller's reference on entry, which must not be null. An empty local address
// becomes the entry's own address, and an empty remote becomes the local address, giving a route
// to self.
std::shared_ptr<Route> Route::constructAndValidateRoute(
    NetworkProtocolNumber proto, AddressEndpointRef entry, std::shared_ptr<NIC> local_nic,
    std::shared_ptr<NIC> outgoing_nic, const Address& gateway, const Address& local,
    const Address& remote, bool handle_local, bool multicast_loop) {
  Address l = local;
  if (l.BitLen() == 0) l = entry->GetAddressWithPrefix().address;
  // A link-local address is meaningful only on its own link, so it cannot be the source when
  // packets leave through another NIC. The check follows the defaulting above so that an address
  // taken from entry is covered too.
  if (local_nic != outgoing_nic && l.Len() == 16 && header::IsV6LinkLocalUnicastAddress(l)) {
    // No Route will exist to own the reference, so it is dropped here before failing.
    entry->DecRef();
    return nullptr;
  }
  Address r = remote;
  if (r.BitLen() == 0) r = l;
  return makeRoute(proto, gateway, l, r, std::move(outgoing_nic), std::move(local_nic),
                   std::move(entry), handle_local, multicast_loop);
}

std::shared_ptr<Route> Route::makeRoute(NetworkProtocolNumber proto, const Address& gateway,
                                        const Address& local, const Address& remote,
                                        std::shared_ptr<NIC> outgoing_nic,
                                        std::shared_ptr<NIC> local_nic, AddressEndpointRef entry,
                                        bool handle_local, bool multicast_loop) {
  if (local_nic->GetStack() != outgoing_nic->GetStack()) {
    Fatal("cannot create a route with NICs from different stacks");
  }
  Address l = local;
  if (l.BitLen() == 0) l = entry->GetAddressWithPrefix().address;
  // Copied out now because entry is moved into the route below, while the broadcast test is needed
  // again after that.
  const Subnet subnet = entry->Subnet();
  PacketLooping loop;
  if (outgoing_nic->IsLoopback()) {
    loop = PacketOut;  // the loopback link loops packets itself
  } else if (handle_local && l.BitLen() != 0 && remote == l) {
    loop = PacketLoop;
  } else if (multicast_loop && IsMulticast(remote)) {
    loop = PacketOut | PacketLoop;
  } else if (remote == header::IPv4Broadcast()) {
    loop = PacketOut | PacketLoop;
  } else if (subnet.IsBroadcast(remote)) {
    loop = PacketOut | PacketLoop;
  } else {
    loop = PacketOut;
  }
  auto r =
      makeRouteInner(proto, l, remote, outgoing_nic, std::move(local_nic), std::move(entry), loop);
  if ((loop & PacketOut) == 0) return r;  // no next hop and no link address needed
  if ((outgoing_nic->Capabilities() & ResolutionRequiredCapability) != 0) {
    r->link_res_ = outgoing_nic->LinkResolverFor(proto);
  }
  // With a gateway, the neighbor to resolve is the gateway and not the remote, so the shortcuts
  // below, which derive a link address from remote, must not run.
  if (gateway.BitLen() != 0) {
    r->info_.NextHop = gateway;
    return r;
  }
  if (r->link_res_ == nullptr) return r;  // the link needs no addresses
  if (auto [addr, ok] = r->link_res_->resolver->ResolveStaticAddress(remote); ok) {
    r->ResolveWith(addr);
    return r;
  }
  if (subnet.IsBroadcast(remote)) {
    r->ResolveWith(BroadcastLinkAddress());
    return r;
  }
  // Sending to our own address without handle_local still goes out on the link, and the
  // destination is then the NIC's own link address, so no lookup is needed.
  if (remote == l) r->ResolveWith(r->info_.LocalLinkAddress);
  return r;
}

// Leaves link_res_ and the next hop unset, so a route built here never asks for link resolution.
std::shared_ptr<Route> Route::makeLocalRoute(NetworkProtocolNumber proto, const Address& local,
                                             const Address& remote,
                                             std::shared_ptr<NIC> outgoing_nic,
                                             std::shared_ptr<NIC> local_nic,
                                             AddressEndpointRef entry) {
  const PacketLooping loop = outgoing_nic->IsLoopback() ? PacketOut : PacketLoop;
  return makeRouteInner(proto, local, remote, std::move(outgoing_nic), std::move(local_nic),
                        std::move(entry), loop);
}

std::shared_ptr<Route> Route::makeRouteInner(NetworkProtocolNumber proto, const Address& local,
                                             const Address& remote,
                                             std::shared_ptr<NIC> outgoing_nic,
                                             std::shared_ptr<NIC> local_nic,
                                             AddressEndpointRef entry, PacketLooping loop) {
  FixedRouteInfo info;
  info.NetProto = proto;
  info.LocalAddress = local;
  info.LocalLinkAddress = outgoing_nic->LinkAddress();
  info.RemoteAddress = remote;
  info.Loop = loop;
  return std::shared_ptr<Route>(
      new Route(std::move(info), std::move(local_nic), std::move(outgoing_nic), std::move(entry)));
}

tcpip::NICID Route::NICID() const { return outgoing_nic_->ID(); }

stack::Stack* Route::Stack() const { return outgoing_nic_->GetStack(); }

// The caller must hold mu_, at least for reading, because the remote link address can change
// through ResolveWith.
RouteInfo Route::fieldsRLocked() const {
  RouteInfo ri;
  ri.RemoteAddress = info_.RemoteAddress;
  ri.LocalAddress = info_.LocalAddress;
  ri.LocalLinkAddress = info_.LocalLinkAddress;
  ri.NextHop = info_.NextHop;
  ri.NetProto = info_.NetProto;
  ri.Loop = info_.Loop;
  ri.RemoteLinkAddress = remote_link_address_;
  return ri;
}

RouteInfo Route::Fields() const {
  sync::ReaderLock l(&mu_);
  return fieldsRLocked();
}

tcpip::LinkAddress Route::RemoteLinkAddress() const {
  sync::ReaderLock l(&mu_);
  return remote_link_address_;
}

std::shared_ptr<NetworkEndpoint> Route::networkEndpoint() const {
  return outgoing_nic_->GetNetworkEndpoint(info_.NetProto);
}

// Like MTU and DefaultTTL, yields 0 when the outgoing NIC has no endpoint for the route's
// protocol.
uint16_t Route::MaxHeaderLength() const {
  auto ep = networkEndpoint();
  return ep ? ep->MaxHeaderLength() : 0;
}

uint32_t Route::MTU() const {
  auto ep = networkEndpoint();
  return ep ? ep->MTU() : 0;
}

uint8_t Route::DefaultTTL() const {
  auto ep = networkEndpoint();
  return ep ? ep->DefaultTTL() : 0;
}

Error Route::WritePacket(const NetworkHeaderParams& params, PacketBuffer* pkt) {
  // Checked on each write because the NIC or the address can stop being usable after the route was
  // made. The lock is released again before the endpoint is called.
  if (!isValidForOutgoing()) return ErrInvalidEndpointState;
  auto ep = networkEndpoint();
  if (!ep) return ErrInvalidEndpointState;
  return ep->WritePacket(this, params, pkt);
}

Error Route::WriteHeaderIncludedPacket(PacketBuffer* pkt) {
  if (!isValidForOutgoing()) return ErrInvalidEndpointState;
  auto ep = networkEndpoint();
  if (!ep) return ErrInvalidEndpointState;
  return ep->WriteHeaderIncludedPacket(this, pkt);
}

uint16_t Route::PseudoHeaderChecksum(TransportProtocolNumber proto, uint16_t total_len) const {
  return header::PseudoHeaderChecksum(proto, info_.LocalAddress, info_.RemoteAddress, total_len);
}

bool Route::RequiresTXTransportChecksum() const {
  // A packet that only loops back never reaches the link. For PacketOut | PacketLoop the equality
  // fails, so the link's offload capability decides.
  if (info_.Loop == PacketLoop) return false;
  if (outgoing_nic_->IsLoopback()) return false;
  return (outgoing_nic_->Capabilities() & TXChecksumOffloadCapability) == 0;
}

bool Route::HasSaveRestoreCapability() const {
  return (outgoing_nic_->Capabilities() & SaveRestoreCapability) != 0;
}

bool Route::HasDisconnectOkCapability() const {
  return (outgoing_nic_->Capabilities() & DisconnectOkCapability) != 0;
}

namespace {

const GSOEndpoint* gsoEndpointOf(const NIC& nic) {
  // The cast gives null when the link does not implement GSOEndpoint, which the callers turn into
  // 0 or false.
  return dynamic_cast<const GSOEndpoint*>(nic.Link().get());
}

}  // namespace

uint32_t Route::GSOMaxSize() const {
  const GSOEndpoint* g = gsoEndpointOf(*outgoing_nic_);
  return g != nullptr ? g->GSOMaxSize() : 0;
}

bool Route::HasHostGSOCapability() const {
  const GSOEndpoint* g = gsoEndpointOf(*outgoing_nic_);
  return g != nullptr && g->SupportedGSO() == SupportedGSO::HostGSOSupported;
}

bool Route::HasPellitonGSOCapability() const {
  const GSOEndpoint* g = gsoEndpointOf(*outgoing_nic_);
  return g != nullptr && g->SupportedGSO() == SupportedGSO::PellitonGSOSupported;
}

bool Route::IsOutboundBroadcast() const {
  // The limited broadcast address needs no subnet, so it is answered without the lock and even
  // when there is no address endpoint.
  if (info_.RemoteAddress == header::IPv4Broadcast()) return true;
  sync::ReaderLock l(&mu_);
  if (!local_address_endpoint_) return false;
  return local_address_endpoint_->Subnet().IsBroadcast(info_.RemoteAddress);
}

// Requires mu_ to be held. The address is validated against local_nic_, which owns it, while the
// enabled check is on the NIC that transmits.
bool Route::isValidForOutgoingRLocked() const {
  if (!outgoing_nic_->Enabled()) return false;
  if (!local_address_endpoint_) return false;
  if (!local_nic_->isValidForOutgoing(local_address_endpoint_.get())) return false;
  if (local_nic_ != outgoing_nic_ &&
      !local_nic_->GetStack()->isNICForwarding(local_nic_.get(), info_.NetProto)) {
    // Across NICs without forwarding, only a local destination is reachable.
    return local_nic_->GetStack()->HandleLocal() &&
           outgoing_nic_->hasAddress(info_.NetProto, info_.RemoteAddress);
  }
  return true;
}

bool Route::isValidForOutgoing() const {
  sync::ReaderLock l(&mu_);
  return isValidForOutgoingRLocked();
}

// Requires mu_ to be held. It becomes false once ResolveWith stores a non-empty address; an
// address found through the neighbor cache is not stored there, so such routes keep consulting
// their entry.
bool Route::isResolutionRequiredRLocked() const {
  return remote_link_address_.Len() == 0 && link_res_ != nullptr && isValidForOutgoingRLocked() &&
         info_.Loop != PacketLoop && !outgoing_nic_->IsLoopback();
}

bool Route::IsResolutionRequired() const {
  sync::ReaderLock l(&mu_);
  return isResolutionRequiredRLocked();
}

void Route::ResolveWith(const tcpip::LinkAddress& addr) {
  sync::MutexLock l(&mu_);
  remote_link_address_ = addr;
}

Error Route::ResolvedFields(ResolvedFieldsCallback cb) {
  return resolvedFieldsOrPending(std::move(cb)).Err;
}

// Returns at once with a link address if one is known, otherwise starts or joins a lookup and
// returns its pending handle with the error. The callback, which may be empty, gets the same
// fields plus the outcome.
Route::Resolution Route::resolvedFieldsOrPending(ResolvedFieldsCallback cb) {
  RouteInfo fields;
  bool required;
  std::shared_ptr<neighborEntry> cached;
  {
    sync::ReaderLock l(&mu_);
    fields = fieldsRLocked();
    required = isResolutionRequiredRLocked();
    cached = neighbor_entry_;
  }
  if (!required) {
    if (cb) cb({fields, kNoError});
    return {fields, nullptr, kNoError};
  }
  // When the NICs differ, the local address belongs to the other NIC, so the lookup is given an
  // empty source instead.
  const Address source = local_nic_ == outgoing_nic_ ? info_.LocalAddress : Address();
  if (cached) {
    // The remembered entry may no longer hold a usable address, in which case control falls
    // through to a fresh lookup.
    if (auto [addr, ok] = cached->getRemoteLinkAddress(); ok) {
      fields.RemoteLinkAddress = addr;
      if (cb) cb({fields, kNoError});
      return {fields, nullptr, kNoError};
    }
  }
  const Address& target = info_.NextHop.BitLen() != 0 ? info_.NextHop : info_.RemoteAddress;
  LinkResolutionCallback on_resolved;
  if (cb) {
    // Captures the fields by value and not the route, so it may run after the route is gone. On
    // failure the link address stays as it was in the snapshot.
    on_resolved = [cb = std::move(cb), fields](const LinkResolutionResult& r) {
      RouteInfo f = fields;
      if (r.Err.ok()) f.RemoteLinkAddress = r.LinkAddress;
      cb({f, r.Err});
    };
  }
  neighborCache::Lookup found = link_res_->neigh->entry(target, source, std::move(on_resolved));
  if (found.Err.ok()) fields.RemoteLinkAddress = found.Entry->getRemoteLinkAddress().first;
  {
    sync::MutexLock l(&mu_);
    // Kept even while the lookup is pending, so later calls and ConfirmReachable can use the entry
    // once it resolves.
    neighbor_entry_ = found.Entry;
  }
  return {fields, std::move(found.Pending), found.Err};
}

// Does nothing until a neighbor lookup has stored an entry. The pointer is copied so the entry is
// called without mu_ held.
void Route::ConfirmReachable() {
  std::shared_ptr<neighborEntry> e;
  {
    sync::ReaderLock l(&mu_);
    e = neighbor_entry_;
  }
  if (e) e->handleUpperLevelConfirmation();
}

void Route::Acquire() {
  sync::MutexLock l(&mu_);
  if (!local_address_endpoint_) return;
  // IncRef fails if the endpoint can no longer be referenced; going on would leave address_refs_
  // counting a reference that was never taken.
  if (!local_address_endpoint_->IncRef()) {
    Fatal("failed to increment reference count for local address endpoint = %s",
          info_.LocalAddress.String().c_str());
  }
  address_refs_++;
}

void Route::Release() {
  sync::MutexLock l(&mu_);
  // The count check makes surplus calls harmless to the endpoint, since only references this route
  // holds are returned. The pointer itself is kept.
  if (local_address_endpoint_ && address_refs_ > 0) {
    local_address_endpoint_->DecRef();
    address_refs_--;
  }
}

}  // namespace pkg::tcpip::stack
