/*
 * Joins one link endpoint to the network protocol endpoints of a stack. Received frames enter by
 * `DeliverNetworkPacket`, pass through GRO to a network endpoint, and come back by
 * `DeliverTransportPacket` to be matched with a socket. Outgoing packets get a link address from
 * their route, or wait in `link_res_queue_` until a neighbour entry resolves it, then go through
 * `WriteOut` and the queueing discipline to the link. `CreateEndpoints` must run once before other
 * use, as it fills the maps that these paths read without a lock. `enable_mu_` orders enabling,
 * disabling and removal.
 */
#include "pkg/tcpip/stack/nic.h"

#include <algorithm>
#include <span>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/stack/stack.h"

namespace pkg::tcpip::stack {

namespace {

// The default queueing discipline: each packet goes to the link's WritePackets at once.
class DelegatingQueueingDiscipline final : public QueueingDiscipline {
 public:
  explicit DelegatingQueueingDiscipline(LinkEndpoint* link) : link_(link) {}
  Error WritePacket(PacketBuffer* pkt) override {
    // One list per sending thread, reused, so that a send allocates nothing. The link may be
    // entered again from its own WritePackets (a loopback delivering a reply), so the list is
    // taken out while in use and a nested send makes its own.
    thread_local std::vector<PacketBuffer*> spare;
    // The swap leaves `spare` without storage while this send runs. A nested send on the same
    // thread therefore starts from an empty vector and cannot disturb the list the link is still
    // reading.
    std::vector<PacketBuffer*> one;
    one.swap(spare);
    one.clear();
    one.push_back(pkt);
    auto [n, err] = link_->WritePackets(one);
    (void)n;
    one.clear();
    // Gives the storage back unless a nested send has already done so. After a send with one
    // nested send, the inner list is kept and the outer one is freed, so one list per thread
    // remains. The list was cleared first, so no packet pointer lingers in it.
    if (spare.capacity() == 0) one.swap(spare);
    return err;
  }
  void Close() override {}

 private:
  LinkEndpoint* const link_;
};

constexpr NetworkProtocolNumber kAllProtocols = 3;  // ETH_P_ALL

}  // namespace

// The default discipline takes its raw pointer from `link_`, as the parameter has been moved from
// by then. Members are initialised in the order of their declaration, so `link_` must stay
// declared before `qdisc_`; the NIC's shared pointer keeps the link alive for it.
NIC::NIC(Stack* s, tcpip::NICID id, NICOptions opts, std::shared_ptr<LinkEndpoint> link)
    : stack_(s),
      id_(id),
      name_(std::move(opts.Name)),
      context_(std::move(opts.Context)),
      link_(std::move(link)),
      qdisc_(opts.QDisc ? std::move(opts.QDisc)
                        : std::make_shared<DelegatingQueueingDiscipline>(link_.get())) {
  gro_.Init(opts.GROTimeout, s->GetClock());
}

NIC::~NIC() = default;

// Separate from the constructor because the neighbour contexts need `shared_from_this()`, which
// works only once a shared pointer owns the NIC.
void NIC::CreateEndpoints() {
  sync::MutexLock l(&packet_eps_mu_);
  caps_ = link_->Capabilities();
  link_res_queue_ = std::make_unique<packetsPendingLinkResolution>(this);
  for (auto& [num, proto] : stack_->net_protos_) {
    endpoints_[num] = proto->NewEndpoint(this, this);
    // Registered under the protocol whose addresses it checks, which need not be the endpoint's
    // own number: ARP can answer for IPv4. The raw pointer stays valid because `endpoints_` owns
    // the object.
    if (auto* d = dynamic_cast<DuplicateAddressDetector*>(endpoints_[num].get())) {
      dad_detectors_[d->DuplicateAddressProtocol()] = d;
    }
    // Tested after the duplicate address detector is registered, so a link that needs no address
    // resolution can still have a detector but gets no neighbour cache.
    if ((caps_ & ResolutionRequiredCapability) == 0) continue;
    // The endpoint resolves link addresses (ARP for IPv4, IPv6 for itself): give it a cache.
    std::shared_ptr<LinkAddressResolver> res(
        endpoints_[num], dynamic_cast<LinkAddressResolver*>(endpoints_[num].get()));
    // The aliasing pointer shares ownership of the endpoint but points at its resolver side. If
    // the cast failed it holds a null pointer and tests false, although it still owns a reference.
    if (!res) continue;
    auto ctx = std::make_shared<NeighborContext>();
    ctx->nic_id = id_;
    // Weak, since the NIC owns the caches and the caches own this context: a strong pointer would
    // close a cycle and the NIC would never be destroyed.
    ctx->nic = std::weak_ptr<NeighborCacheNIC>(shared_from_this());
    ctx->resolver = res;
    // One `NUDState` per cache, each starting from the stack's configuration, so changing the
    // settings for one protocol leaves the others alone.
    ctx->nud = std::make_shared<NUDState>(stack_->clock_, stack_->nud_configs_);
    linkResolver& lr = link_addr_resolvers_[res->LinkAddressProtocol()];
    lr.resolver = res;
    lr.neigh = std::make_unique<neighborCache>(std::move(ctx));
  }
  // Comes last because the link may start delivering frames as soon as it has a dispatcher, and by
  // then the endpoint and resolver maps must be complete.
  link_->Attach(this);
}

Error NIC::Enable() {
  sync::MutexLock l(&enable_mu_);
  if (enabled_.load(std::memory_order_acquire)) return kNoError;
  // The NIC counts as enabled while its endpoints are enabled: an endpoint refuses to enable on a
  // disabled NIC.
  enabled_.store(true, std::memory_order_release);
  // Remembers what to undo. If the third of three endpoints fails, the first two are disabled
  // again; the failing one is not in the list.
  std::vector<NetworkEndpoint*> done;
  for (auto& [num, ep] : endpoints_) {
    Error err = ep->Enable();
    if (err) {
      // Leave the NIC disabled so that it does not look enabled and a later enable retries.
      for (NetworkEndpoint* d : done) d->Disable();
      enabled_.store(false, std::memory_order_release);
      return err;
    }
    done.push_back(ep.get());
  }
  return kNoError;
}

void NIC::Disable() {
  sync::MutexLock l(&enable_mu_);
  DisableLocked();
}

// Requires `enable_mu_`. The flag stays set until the endpoints are disabled, so they shut down on
// a NIC that still counts as enabled. Does nothing on a disabled NIC.
void NIC::DisableLocked() {
  if (!enabled_.load(std::memory_order_acquire)) return;
  for (auto& [num, ep] : endpoints_) {
    ep->Disable();
    // Clearing the cache aborts unfinished resolutions and keeps old addresses from being used
    // after a later enable. An endpoint that resolves for another protocol has no cache under its
    // own number; that cache is cleared when the loop reaches the protocol it serves.
    if (auto it = link_addr_resolvers_.find(num); it != link_addr_resolvers_.end()) {
      it->second.neigh->clear();
    }
  }
  // With `enable_mu_` held nobody else can have cleared the flag since the check at the top, so
  // finding it false means that the locking rule was broken.
  if (!enabled_.exchange(false, std::memory_order_acq_rel)) {
    Fatal("should have only done work to disable the NIC if it was enabled");
  }
}

// Shuts down from the top: the endpoints stop first, then GRO, the packets waiting for a link
// address, the discipline, and finally the link's pointer to this NIC. The endpoints are closed
// even if the NIC was already disabled, since `DisableLocked` then returns early.
void NIC::Remove() {
  {
    sync::MutexLock l(&enable_mu_);
    DisableLocked();
    for (auto& [num, ep] : endpoints_) ep->Close();
  }
  gro_.Close();
  link_res_queue_->cancel();
  qdisc_->Close();
  link_->Attach(nullptr);
}

std::shared_ptr<NetworkEndpoint> NIC::GetNetworkEndpoint(NetworkProtocolNumber proto) const {
  auto it = endpoints_.find(proto);
  return it == endpoints_.end() ? nullptr : it->second;
}

AddressableEndpoint* NIC::Addressable(NetworkProtocolNumber proto) const {
  auto it = endpoints_.find(proto);
  return it == endpoints_.end() ? nullptr : it->second->Addressable();
}

bool NIC::CheckLocalAddress(NetworkProtocolNumber proto, const Address& addr) {
  // A spoofing NIC may send from, and so owns, any address.
  if (Spoofing()) return true;
  return hasAddress(proto, addr);
}

// Checks real ownership, without the spoofing shortcut. The lookup returns a counted reference
// that must be given back, or the address would stay referenced after a mere question.
bool NIC::hasAddress(NetworkProtocolNumber proto, const Address& addr) const {
  AddressableEndpoint* a = Addressable(proto);
  if (a == nullptr) return false;
  auto e = a->AcquireAssignedAddress(addr, false, PrimaryEndpointBehavior::NeverPrimaryEndpoint);
  if (!e) return false;
  e->DecRef();
  return true;
}

// Spoofing relaxes the address check only; a disabled NIC sends from no address.
bool NIC::isValidForOutgoing(AssignableAddressEndpoint* ep) const {
  return Enabled() && ep->IsAssigned(Spoofing());
}

std::vector<NetworkProtocolNumber> NIC::UnknownNetworkProtocolsSeen() const {
  sync::MutexLock l(&unknown_mu_);
  return unknown_l3_;
}

void NIC::DeliverNetworkPacket(NetworkProtocolNumber proto, PacketBuffer* pkt) {
  if (!Enabled()) return;
  auto it = endpoints_.find(proto);
  if (it == endpoints_.end()) {
    sync::MutexLock l(&unknown_mu_);
    // Each unknown protocol is recorded once, in the order first seen, so repeated frames do not
    // grow the list. The frame itself is dropped.
    if (std::find(unknown_l3_.begin(), unknown_l3_.end(), proto) == unknown_l3_.end()) {
      unknown_l3_.push_back(proto);
    }
    return;
  }
  // A link without the capability may still vouch for one packet (its frame's header said so).
  if ((caps_ & RXChecksumOffloadCapability) != 0) pkt->RXChecksumValidated = true;
  // Set before the hand-over, because once `Dispatch` has the packet, the layers above rely on it
  // to know where the packet arrived.
  pkt->NICID = id_;
  gro_.Dispatch(pkt, proto, it->second.get());
}

// Shows a frame to the packet endpoints. The atomic flag spares the usual case, with none
// registered, a lock per frame. The lists are picked under the map's lock but used after its
// release; the shared pointers keep a list alive if it is unregistered meanwhile.
void NIC::DeliverLinkPacket(NetworkProtocolNumber proto, PacketBuffer* pkt) {
  if (!has_packet_eps_.load(std::memory_order_acquire)) return;
  std::shared_ptr<PacketEndpointList> mine, all;
  {
    sync::ReaderLock l(&packet_eps_mu_);
    if (auto it = packet_eps_.find(proto); it != packet_eps_.end()) mine = it->second;
    if (auto it = packet_eps_.find(kAllProtocols); it != packet_eps_.end()) all = it->second;
  }
  // One shared copy from the link header on, made at the first delivery; each endpoint gets
  // its own clone of it.
  PacketRef copy;
  // Holds the list's read lock while handlers run, so a handler must not register or unregister on
  // the same list: that needs the write lock and would wait for itself.
  auto deliver = [&](const PacketEndpointList& list) {
    sync::ReaderLock l(&list.mu);
    for (const auto& ep : list.eps) {
      if (!copy) {
        copy = PacketRef::Adopt(NewPacketBuffer({.Payload = pkt->BufferSince(pkt->LinkHeader())}));
        // The copy begins as plain payload. Consuming as many bytes as the original link header
        // had marks the same boundary in it, so each clone shows header and payload apart.
        copy->LinkHeader().Consume(static_cast<int>(pkt->LinkHeader().Slice().size()));
        copy->PktType = pkt->PktType;
        copy->NetworkProtocolNumber = proto;
      }
      const PacketRef c = PacketRef::Adopt(copy->Clone());
      ep->HandlePacket(id_, proto, c.get());
    }
  };
  // Outgoing frames reach only the endpoints for all protocols. With two endpoints on IPv4 and one
  // on all, a received IPv4 frame makes three clones and a sent one makes a single clone.
  if (pkt->PktType != PacketOutgoing && mine) deliver(*mine);
  if (all) deliver(*all);
}

// Locks the map first, then the list; `UnregisterPacketEndpoint` and `PacketEndpointCount` keep
// the same order, which rules out a deadlock between them.
void NIC::RegisterPacketEndpoint(NetworkProtocolNumber proto, std::shared_ptr<PacketEndpoint> ep) {
  sync::MutexLock l(&packet_eps_mu_);
  auto& list = packet_eps_[proto];
  if (!list) list = std::make_shared<PacketEndpointList>();
  sync::MutexLock ll(&list->mu);
  list->eps.push_back(std::move(ep));
  has_packet_eps_.store(true, std::memory_order_release);
}

void NIC::UnregisterPacketEndpoint(NetworkProtocolNumber proto, const PacketEndpoint* ep) {
  sync::MutexLock l(&packet_eps_mu_);
  auto it = packet_eps_.find(proto);
  if (it == packet_eps_.end()) return;
  // Carried out of the block so that the list's lock is released before the list is erased;
  // otherwise its mutex could be destroyed while held. An endpoint that is not in the list is
  // ignored.
  bool empty = false;
  {
    sync::MutexLock ll(&it->second->mu);
    auto& eps = it->second->eps;
    auto e = std::find_if(eps.begin(), eps.end(), [ep](const auto& p) { return p.get() == ep; });
    if (e != eps.end()) eps.erase(e);
    empty = eps.empty();
  }
  if (empty) packet_eps_.erase(it);
  has_packet_eps_.store(!packet_eps_.empty(), std::memory_order_release);
}

size_t NIC::PacketEndpointCount(NetworkProtocolNumber proto) const {
  sync::ReaderLock l(&packet_eps_mu_);
  auto it = packet_eps_.find(proto);
  if (it == packet_eps_.end()) return 0;
  sync::ReaderLock ll(&it->second->mu);
  return it->second->eps.size();
}

// Offers a packet to three takers in turn: a matching endpoint in the demultiplexer, the
// protocol's default handler, then the protocol's own answer to unknown destinations. The result
// tells the network layer whether the destination was unreachable. A missing header or unreadable
// ports count as delivered, so such a packet is dropped without an unreachable result.
TransportPacketDisposition NIC::DeliverTransportPacket(TransportProtocolNumber proto,
                                                       PacketBuffer* pkt) {
  auto tit = stack_->trans_protos_.find(proto);
  if (tit == stack_->trans_protos_.end()) {
    stack_->NoteUnknownTransport(proto);
    return TransportPacketDisposition::TransportProtocolUnreachable;
  }
  TransportProtocol* tp = tit->second.proto.get();
  auto th = pkt->TransportHeader().Slice();
  if (th.empty()) return TransportPacketDisposition::TransportPacketDelivered;
  auto ports = tp->ParsePorts(th);
  if (ports.err) return TransportPacketDisposition::TransportPacketDelivered;
  auto nit = stack_->net_protos_.find(pkt->NetworkProtocolNumber);
  if (nit == stack_->net_protos_.end()) {
    Fatal("expected network protocol = %d, have = %zu protocols",
          static_cast<int>(pkt->NetworkProtocolNumber), stack_->net_protos_.size());
  }
  auto [src, dst] = nit->second->ParseAddresses(pkt->NetworkHeader().Slice());
  // The id is seen from this host, so the packet's destination comes first. A segment from peer
  // port 5000 to local port 80 gives local port 80 and remote port 5000.
  TransportEndpointID id{ports.dst, dst, ports.src, src};
  if (stack_->demux_->DeliverPacket(proto, pkt, id)) {
    return TransportPacketDisposition::TransportPacketDelivered;
  }
  // The handler is copied under its lock and called after the release, so a long call does not
  // block its replacement, and replacing it cannot destroy the function while it runs.
  std::shared_ptr<const TransportHandler> h;
  {
    sync::ReaderLock l(&tit->second.handler_mu);
    h = tit->second.default_handler;
  }
  if (h && (*h)(id, pkt)) return TransportPacketDisposition::TransportPacketDelivered;
  switch (tp->HandleUnknownDestinationPacket(id, pkt)) {
    case UnknownDestinationPacketDisposition::UnknownDestinationMalformed:
    case UnknownDestinationPacketDisposition::UnknownDestinationHandled:
      return TransportPacketDisposition::TransportPacketDelivered;
    case UnknownDestinationPacketDisposition::UnknownDestinationUnreachable:
      return TransportPacketDisposition::TransportPortUnreachable;
  }
  Fatal("unrecognized result from HandleUnknownDestinationPacket");
}

// Passes on an error about a packet sent earlier. The quoted transport header is still in the
// packet's data, so the ports are read from there. An unknown protocol, a short quote or
// unreadable ports drop the error silently, since no endpoint could be matched.
void NIC::DeliverTransportError(const Address& local, const Address& remote,
                                NetworkProtocolNumber net, TransportProtocolNumber trans,
                                const TransportError& err, PacketBuffer* pkt) {
  auto tit = stack_->trans_protos_.find(trans);
  if (tit == stack_->trans_protos_.end()) return;
  // The ports lie within the first 8 bytes of every transport header.
  auto [hdr, ok] = pkt->Data().PullUp(8);
  if (!ok) return;
  auto ports = tit->second.proto->ParsePorts(hdr);
  if (ports.err) return;
  // The quoted packet was sent by this host: its source is the local end.
  TransportEndpointID id{ports.src, local, ports.dst, remote};
  stack_->demux_->DeliverError(id_, net, trans, err, pkt, id);
}

// The length counts both the parsed header and the remaining data, as the ICMP header may still
// lie in either: 0 + 8 passes, 4 + 3 does not. Other protocols are not checked.
void NIC::DeliverRawPacket(TransportProtocolNumber trans, PacketBuffer* pkt) {
  // ICMPv4 raw sockets get only packets that hold at least an ICMP header.
  if (trans == 1 && pkt->TransportHeader().Slice().size() + pkt->Data().Size() < 8) return;
  stack_->demux_->DeliverRawPacket(trans, pkt);
}

// The link header is built from the packet's `EgressRoute`, so callers fill that in first.
Error NIC::WriteOut(PacketBuffer* pkt) {
  link_->AddHeader(pkt);
  return WriteRawPacket(pkt);
}

Error NIC::WriteRawPacket(PacketBuffer* pkt) {
  pkt->PktType = PacketOutgoing;
  return qdisc_->WritePacket(pkt);
}

// For packets whose sender wrote the link header too. Parsing only separates it from the payload;
// `AddHeader` is not called, so the header goes out as given.
Error NIC::WriteRawPacketWithLinkHeaderInPayload(PacketBuffer* pkt) {
  if (!link_->ParseHeader(pkt)) return ErrMalformedHeader;
  return WriteRawPacket(pkt);
}

// With `ErrNotSupported` no check starts and the handler is dropped without being called, so the
// caller must not wait for it.
ErrorOr<DADCheckAddressDisposition> NIC::checkDuplicateAddress(NetworkProtocolNumber proto,
                                                               const Address& addr,
                                                               DADCompletionHandler h) {
  auto it = dad_detectors_.find(proto);
  if (it == dad_detectors_.end()) return ErrNotSupported;
  return it->second->CheckDuplicateAddress(addr, std::move(h));
}

Error NIC::setAddressLifetimes(const Address& addr, AddressLifetimes l) {
  for (auto& [num, ep] : endpoints_) {
    AddressableEndpoint* a = ep->Addressable();
    if (a == nullptr) continue;
    // `ErrBadLocalAddress` means only that this endpoint does not have the address, so the search
    // goes on. Another result, success included, comes from the owner and ends it.
    if (Error e = a->SetLifetimes(addr, l); e != ErrBadLocalAddress) return e;
  }
  return ErrBadLocalAddress;
}

// The two errors differ: `ErrUnknownProtocol` when the NIC has no such endpoint, `ErrNotSupported`
// when it has one that cannot forward. The other forwarding methods follow the same rule.
ErrorOr<bool> NIC::SetForwarding(NetworkProtocolNumber proto, bool enable) {
  auto it = endpoints_.find(proto);
  if (it == endpoints_.end()) return ErrUnknownProtocol;
  auto* f = dynamic_cast<ForwardingNetworkEndpoint*>(it->second.get());
  if (f == nullptr) return ErrNotSupported;
  return f->SetForwarding(enable);
}

ErrorOr<bool> NIC::Forwarding(NetworkProtocolNumber proto) const {
  auto it = endpoints_.find(proto);
  if (it == endpoints_.end()) return ErrUnknownProtocol;
  auto* f = dynamic_cast<const ForwardingNetworkEndpoint*>(it->second.get());
  if (f == nullptr) return ErrNotSupported;
  return f->Forwarding();
}

ErrorOr<bool> NIC::SetMulticastForwarding(NetworkProtocolNumber proto, bool enable) {
  auto it = endpoints_.find(proto);
  if (it == endpoints_.end()) return ErrUnknownProtocol;
  auto* f = dynamic_cast<MulticastForwardingNetworkEndpoint*>(it->second.get());
  if (f == nullptr) return ErrNotSupported;
  return f->SetMulticastForwarding(enable);
}

ErrorOr<bool> NIC::MulticastForwarding(NetworkProtocolNumber proto) const {
  auto it = endpoints_.find(proto);
  if (it == endpoints_.end()) return ErrUnknownProtocol;
  auto* f = dynamic_cast<const MulticastForwardingNetworkEndpoint*>(it->second.get());
  if (f == nullptr) return ErrNotSupported;
  return f->MulticastForwarding();
}

// Unlike the forwarding methods, a missing endpoint also yields `ErrNotSupported`, so callers
// cannot tell it from a protocol without groups.
Error NIC::JoinGroup(NetworkProtocolNumber proto, const Address& group) {
  auto it = endpoints_.find(proto);
  if (it == endpoints_.end()) return ErrNotSupported;
  auto* g = dynamic_cast<GroupAddressableEndpoint*>(it->second.get());
  if (g == nullptr) return ErrNotSupported;
  return g->JoinGroup(group);
}

Error NIC::LeaveGroup(NetworkProtocolNumber proto, const Address& group) {
  auto it = endpoints_.find(proto);
  if (it == endpoints_.end()) return ErrNotSupported;
  auto* g = dynamic_cast<GroupAddressableEndpoint*>(it->second.get());
  if (g == nullptr) return ErrNotSupported;
  return g->LeaveGroup(group);
}

bool NIC::IsInGroup(const Address& group) const {
  for (const auto& [num, ep] : endpoints_) {
    auto* g = dynamic_cast<GroupAddressableEndpoint*>(ep.get());
    if (g != nullptr && g->IsInGroup(group)) return true;
  }
  return false;
}

// For a packet that has to wait, the result is that of queueing it, not of the later write, which
// happens when the entry's completion task calls `DequeueLinkResolution`.
Error NIC::WritePacket(Route* r, PacketBuffer* pkt) {
  Route::Resolution res = r->resolvedFieldsOrPending(nullptr);
  if (res.Err == ErrWouldBlock) {
    // The next hop's link address is not known yet: the packet waits for it.
    return link_res_queue_->enqueue(r, pkt);
  }
  if (res.Err) return res.Err;
  pkt->EgressRoute = res.Fields;
  return WriteOut(pkt);
}

// ---- NIC: neighbours ---------------------------------------------------------------------

linkResolver* NIC::LinkResolverFor(NetworkProtocolNumber proto) {
  auto it = link_addr_resolvers_.find(proto);
  return it == link_addr_resolvers_.end() ? nullptr : &it->second;
}

// Success says only that a cache exists for the protocol, not that an entry was created or
// changed.
Error NIC::HandleNeighborProbe(NetworkProtocolNumber proto, const Address& addr,
                               const tcpip::LinkAddress& link) {
  linkResolver* lr = LinkResolverFor(proto);
  if (lr == nullptr) return ErrNotSupported;
  lr->neigh->handleProbe(addr, link);
  return kNoError;
}

Error NIC::HandleNeighborConfirmation(NetworkProtocolNumber proto, const Address& addr,
                                      const tcpip::LinkAddress& link,
                                      ReachabilityConfirmationFlags flags) {
  linkResolver* lr = LinkResolverFor(proto);
  if (lr == nullptr) return ErrNotSupported;
  lr->neigh->handleConfirmation(addr, link, flags);
  return kNoError;
}

// Addresses that the resolver can map by itself never enter the cache, and `cb` then runs before
// this returns. Otherwise the cache decides: `ErrWouldBlock` means that the resolution is under
// way and `cb` is called when it ends.
Error NIC::getLinkAddress(const Address& addr, const Address& local, NetworkProtocolNumber proto,
                          LinkResolutionCallback cb) {
  linkResolver* lr = LinkResolverFor(proto);
  if (lr == nullptr) return ErrNotSupported;
  if (auto [link, ok] = lr->resolver->ResolveStaticAddress(addr); ok) {
    if (cb) cb(LinkResolutionResult{link, kNoError});
    return kNoError;
  }
  return lr->neigh->entry(addr, local, std::move(cb)).Err;
}

ErrorOr<std::vector<NeighborEntry>> NIC::neighbors(NetworkProtocolNumber proto) {
  linkResolver* lr = LinkResolverFor(proto);
  if (lr == nullptr) return ErrNotSupported;
  return lr->neigh->entries();
}

Error NIC::addStaticNeighbor(const Address& addr, NetworkProtocolNumber proto,
                             const tcpip::LinkAddress& link) {
  linkResolver* lr = LinkResolverFor(proto);
  if (lr == nullptr) return ErrNotSupported;
  lr->neigh->addStaticEntry(addr, link);
  return kNoError;
}

Error NIC::removeNeighbor(NetworkProtocolNumber proto, const Address& addr) {
  linkResolver* lr = LinkResolverFor(proto);
  if (lr == nullptr) return ErrNotSupported;
  return lr->neigh->removeEntry(addr) ? kNoError : ErrBadAddress;
}

Error NIC::clearNeighbors(NetworkProtocolNumber proto) {
  linkResolver* lr = LinkResolverFor(proto);
  if (lr == nullptr) return ErrNotSupported;
  lr->neigh->clear();
  return kNoError;
}

ErrorOr<NUDConfigurations> NIC::nudConfigs(NetworkProtocolNumber proto) {
  linkResolver* lr = LinkResolverFor(proto);
  if (lr == nullptr) return ErrNotSupported;
  return lr->neigh->config();
}

Error NIC::setNUDConfigs(NetworkProtocolNumber proto, NUDConfigurations c) {
  linkResolver* lr = LinkResolverFor(proto);
  if (lr == nullptr) return ErrNotSupported;
  lr->neigh->setConfig(c);  // invalid fields take their defaults there
  return kNoError;
}

// Null when the stack has no dispatcher, which the entries check before each event.
NUDDispatcher* NIC::NUDDisp() { return stack_->nud_disp_.get(); }

// Reached from a neighbour entry's clock task, without the entry's lock. The queue is created
// before the first cache, so it exists by the time an entry can finish.
void NIC::DequeueLinkResolution(const CompletionQueue& q, const tcpip::LinkAddress& addr,
                                Error err) {
  link_res_queue_->dequeue(q, addr, err);
}

// Called with a neighbour entry's lock held, so the endpoint must not come back to that entry or
// its cache. False makes the entry stop the program, so it is reserved for a NIC with no IPv6
// endpoint; an endpoint without router discovery still gives true.
bool NIC::InvalidateDefaultRouter(const Address& addr) {
  auto ep = GetNetworkEndpoint(0x86dd);
  if (!ep) return false;
  if (auto* ndp = dynamic_cast<NDPEndpoint*>(ep.get())) ndp->InvalidateDefaultRouter(addr);
  return true;
}

ErrorOr<AddressWithPrefix> NIC::PrimaryAddress(NetworkProtocolNumber proto) {
  auto it = endpoints_.find(proto);
  if (it == endpoints_.end()) return ErrUnknownProtocol;
  AddressableEndpoint* a = it->second->Addressable();
  if (a == nullptr) return ErrNotSupported;
  return a->MainAddress();
}

// Skips routing and neighbour resolution, as the caller names the link address itself. The
// packet's `NetworkProtocolNumber` must already be set, because it is copied into the route used
// for the link header.
Error NIC::WritePacketToRemote(const tcpip::LinkAddress& remote, PacketBuffer* pkt) {
  RouteInfo ri;
  ri.NetProto = pkt->NetworkProtocolNumber;
  ri.LocalLinkAddress = link_->LinkAddress();
  ri.RemoteLinkAddress = remote;
  pkt->EgressRoute = ri;
  return WriteOut(pkt);
}

}  // namespace pkg::tcpip::stack
