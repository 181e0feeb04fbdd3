#include "pkg/tcpip/stack/stack.h"

#include <algorithm>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/ipv6.h"

namespace pkg::tcpip::stack {

namespace {

bool IsLoopback(const Address& a) {
  return (a.Len() == 4 && header::IsV4LoopbackAddress(a)) ||
         (a.Len() == 16 && header::IsV6LoopbackAddress(a));
}

// Remote addresses that are reached on a named NIC without the route table.
bool NeedsNoRoute(const Address& a) {
  if (a.Len() == 4) {
    return header::IsV4LinkLocalUnicastAddress(a) || header::IsV4LinkLocalMulticastAddress(a) ||
           header::IsV4MulticastAddress(a) || a == header::IPv4Broadcast() ||
           header::IsV4LoopbackAddress(a);
  }
  if (a.Len() == 16) {
    return header::IsV6LinkLocalUnicastAddress(a) || header::IsV6LinkLocalMulticastAddress(a) ||
           header::IsV6MulticastAddress(a) || header::IsV6LoopbackAddress(a);
  }
  return false;
}

}  // namespace

// ---- Route -------------------------------------------------------------------------------

Route::Route(std::shared_ptr<NIC> nic, AddressEndpointRef local, Address remote, Address next_hop,
             NetworkProtocolNumber proto)
    : nic_(std::move(nic)),
      local_(std::move(local)),
      remote_(remote),
      next_hop_(next_hop),
      proto_(proto) {}

Route::~Route() { Release(); }

tcpip::NICID Route::NICID() const { return nic_ ? nic_->ID() : 0; }

Address Route::LocalAddress() const {
  return local_ ? local_->GetAddressWithPrefix().address : Address();
}

void Route::Release() {
  if (released_.exchange(true)) return;
  if (local_) local_->DecRef();
}

// ---- NIC ---------------------------------------------------------------------------------

NIC::NIC(Stack* s, tcpip::NICID id, std::string name, std::shared_ptr<LinkEndpoint> link)
    : stack_(s), id_(id), name_(std::move(name)), link_(std::move(link)) {}

NIC::~NIC() = default;

void NIC::CreateEndpoints() {
  caps_ = link_->Capabilities();
  for (auto& [num, proto] : stack_->net_protos_) {
    endpoints_[num] = proto->NewEndpoint(this, this);
  }
  link_->Attach(this);
}

Error NIC::Enable() {
  sync::MutexLock l(&enable_mu_);
  if (enabled_.load(std::memory_order_acquire)) return kNoError;
  // The NIC counts as enabled while its endpoints are enabled: an endpoint refuses to enable on a
  // disabled NIC.
  enabled_.store(true, std::memory_order_release);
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
  if (!enabled_.load(std::memory_order_acquire)) return;
  for (auto& [num, ep] : endpoints_) ep->Disable();
  enabled_.store(false, std::memory_order_release);
}

void NIC::Remove() {
  {
    sync::MutexLock l(&enable_mu_);
    if (enabled_.load(std::memory_order_acquire)) {
      for (auto& [num, ep] : endpoints_) ep->Disable();
      enabled_.store(false, std::memory_order_release);
    }
    for (auto& [num, ep] : endpoints_) ep->Close();
  }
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
  AddressableEndpoint* a = Addressable(proto);
  if (a == nullptr) return false;
  auto e =
      a->AcquireAssignedAddress(addr, Promiscuous(), PrimaryEndpointBehavior::CanBePrimaryEndpoint);
  if (!e) return false;
  e->DecRef();
  return true;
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
    if (std::find(unknown_l3_.begin(), unknown_l3_.end(), proto) == unknown_l3_.end()) {
      unknown_l3_.push_back(proto);
    }
    return;
  }
  pkt->RXChecksumValidated = (caps_ & RXChecksumOffloadCapability) != 0;
  pkt->NICID = id_;
  // Receive offload is off: hand the packet straight to the endpoint.
  it->second->HandlePacket(pkt);
}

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
  TransportEndpointID id{ports.dst, dst, ports.src, src};
  if (stack_->demux_->DeliverPacket(proto, pkt, id)) {
    return TransportPacketDisposition::TransportPacketDelivered;
  }
  std::shared_ptr<const TransportHandler> h;
  {
    sync::ReaderLock l(&stack_->handler_mu_);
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

void NIC::DeliverRawPacket(TransportProtocolNumber trans, PacketBuffer* pkt) {
  // ICMPv4 raw sockets get only packets that hold at least an ICMP header.
  if (trans == 1 && pkt->TransportHeader().Slice().size() + pkt->Data().Size() < 8) return;
  stack_->demux_->DeliverRawPacket(trans, pkt);
}

Error NIC::WriteOut(PacketBuffer* pkt) {
  link_->AddHeader(pkt);
  pkt->PktType = PacketOutgoing;
  std::vector<PacketBuffer*> one{pkt};
  auto [n, err] = link_->WritePackets(one);
  (void)n;
  return err;
}

Error NIC::WritePacket(Route* r, PacketBuffer* pkt) {
  RouteInfo ri;
  ri.RemoteAddress = r->RemoteAddress();
  ri.LocalAddress = r->LocalAddress();
  ri.LocalLinkAddress = link_->LinkAddress();
  ri.NextHop = r->NextHop();
  ri.NetProto = r->NetProto();
  ri.Loop = PacketOut;
  pkt->EgressRoute = ri;
  return WriteOut(pkt);
}

std::pair<AddressWithPrefix, Error> NIC::PrimaryAddress(NetworkProtocolNumber proto) {
  auto it = endpoints_.find(proto);
  if (it == endpoints_.end()) return {{}, ErrUnknownProtocol};
  AddressableEndpoint* a = it->second->Addressable();
  if (a == nullptr) return {{}, ErrNotSupported};
  return {a->MainAddress(), kNoError};
}

Error NIC::WritePacketToRemote(const tcpip::LinkAddress& remote, PacketBuffer* pkt) {
  RouteInfo ri;
  ri.NetProto = pkt->NetworkProtocolNumber;
  ri.LocalLinkAddress = link_->LinkAddress();
  ri.RemoteLinkAddress = remote;
  pkt->EgressRoute = ri;
  return WriteOut(pkt);
}

// ---- Stack -------------------------------------------------------------------------------

std::unique_ptr<Stack> Stack::New(Options opts) {
  std::unique_ptr<Stack> s(new Stack());
  s->clock_ = opts.Clock ? opts.Clock : std::shared_ptr<Clock>(NewStdClock());
  s->handle_local_ = opts.HandleLocal;
  s->seed_ = static_cast<uint32_t>(sync::Rand64());
  s->icmp_limiter_ = std::make_unique<ICMPRateLimiter>(s->clock_.get());
  for (auto& f : opts.NetworkProtocols) {
    auto p = f(s.get());
    s->net_protos_[p->Number()] = p;
  }
  for (auto& f : opts.TransportProtocols) {
    auto p = f(s.get());
    s->trans_protos_[p->Number()].proto = p;
  }
  std::vector<NetworkProtocolNumber> nets;
  for (auto& [n, np] : s->net_protos_) nets.push_back(n);
  std::map<TransportProtocolNumber, std::shared_ptr<TransportProtocol>> trans;
  for (auto& [t, tp] : s->trans_protos_) trans[t] = tp.proto;
  s->demux_ = std::make_unique<TransportDemuxer>(s->seed_, nets, trans);
  return s;
}

Stack::~Stack() {
  std::map<NICID, std::shared_ptr<NIC>> nics;
  {
    sync::MutexLock l(&mu_);
    nics.swap(nics_);
  }
  for (auto& [id, n] : nics) n->Remove();
}

std::shared_ptr<NetworkProtocol> Stack::NetworkProtocolInstance(NetworkProtocolNumber n) const {
  auto it = net_protos_.find(n);
  return it == net_protos_.end() ? nullptr : it->second;
}

std::shared_ptr<TransportProtocol> Stack::TransportProtocolInstance(
    TransportProtocolNumber n) const {
  auto it = trans_protos_.find(n);
  return it == trans_protos_.end() ? nullptr : it->second.proto;
}

void Stack::SetTransportProtocolHandler(TransportProtocolNumber n, TransportHandler h) {
  auto it = trans_protos_.find(n);
  if (it == trans_protos_.end()) return;
  sync::MutexLock l(&handler_mu_);
  it->second.default_handler = h ? std::make_shared<const TransportHandler>(std::move(h)) : nullptr;
}

Error Stack::CreateNIC(NICID id, std::shared_ptr<LinkEndpoint> link) {
  return CreateNICWithOptions(id, std::move(link), {});
}

Error Stack::CreateNICWithOptions(NICID id, std::shared_ptr<LinkEndpoint> link, NICOptions o) {
  std::shared_ptr<NIC> n;
  {
    sync::MutexLock l(&mu_);
    if (nics_.contains(id)) return ErrDuplicateNICID;
    n = std::make_shared<NIC>(this, id, o.Name, std::move(link));
    n->CreateEndpoints();
    nics_[id] = n;
  }
  if (!o.Disabled) return n->Enable();
  return kNoError;
}

Error Stack::RemoveNIC(NICID id) {
  std::shared_ptr<NIC> n;
  {
    sync::MutexLock l(&mu_);
    auto it = nics_.find(id);
    if (it == nics_.end()) return ErrUnknownNICID;
    n = std::move(it->second);
    nics_.erase(it);
    sync::MutexLock rl(&route_mu_);
    std::erase_if(route_table_, [id](const tcpip::Route& r) { return r.nic == id; });
  }
  // Holders of the NIC (routes, a running receive path) keep it alive; it takes no more packets.
  n->Remove();
  return kNoError;
}

std::shared_ptr<NIC> Stack::GetNIC(NICID id) const {
  sync::ReaderLock l(&mu_);
  auto it = nics_.find(id);
  return it == nics_.end() ? nullptr : it->second;
}

Error Stack::EnableNIC(NICID id) {
  auto n = GetNIC(id);
  return n ? n->Enable() : ErrUnknownNICID;
}

Error Stack::DisableNIC(NICID id) {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  n->Disable();
  return kNoError;
}

bool Stack::CheckNIC(NICID id) const {
  auto n = GetNIC(id);
  return n && n->Enabled();
}

bool Stack::IsNICEnabled(NICID id) const { return CheckNIC(id); }

std::map<NICID, stack::NICInfo> Stack::NICInfo() const {
  std::map<NICID, stack::NICInfo> out;
  sync::ReaderLock l(&mu_);
  for (auto& [id, n] : nics_) {
    stack::NICInfo info;
    info.Name = n->Name();
    info.LinkAddress = n->LinkAddress();
    for (auto& [num, ep] : n->endpoints_) {
      if (AddressableEndpoint* a = ep->Addressable()) {
        for (auto& p : a->PermanentAddresses()) info.ProtocolAddresses.push_back({num, p});
      }
    }
    info.Flags.Up = true;
    info.Flags.Running = n->Enabled();
    info.Flags.Promiscuous = n->Promiscuous();
    info.Flags.Loopback = n->IsLoopback();
    info.MTU = n->MTU();
    info.ARPHardwareType = n->Link()->ARPHardwareType();
    out[id] = std::move(info);
  }
  return out;
}

Error Stack::SetPromiscuousMode(NICID id, bool on) {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  n->promiscuous_.store(on, std::memory_order_relaxed);
  return kNoError;
}

Error Stack::SetSpoofing(NICID id, bool on) {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  n->spoofing_.store(on, std::memory_order_relaxed);
  return kNoError;
}

Error Stack::AddProtocolAddress(NICID id, ProtocolAddress addr, AddressProperties props) {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  auto ep = n->GetNetworkEndpoint(addr.protocol);
  if (!ep) return ErrUnknownProtocol;
  AddressableEndpoint* a = ep->Addressable();
  if (a == nullptr) return ErrNotSupported;
  auto [e, err] = a->AddAndAcquirePermanentAddress(addr.address_with_prefix, std::move(props));
  if (err) return err;
  e->DecRef();
  return kNoError;
}

Error Stack::RemoveAddress(NICID id, const Address& addr) {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  for (auto& [num, ep] : n->endpoints_) {
    if (AddressableEndpoint* a = ep->Addressable()) {
      Error err = a->RemovePermanentAddress(addr);
      if (err != ErrBadLocalAddress) return err;
    }
  }
  return ErrBadLocalAddress;
}

std::map<NICID, std::vector<ProtocolAddress>> Stack::AllAddresses() const {
  std::map<NICID, std::vector<ProtocolAddress>> out;
  for (auto& [id, info] : NICInfo()) out[id] = info.ProtocolAddresses;
  return out;
}

std::pair<AddressWithPrefix, Error> Stack::GetMainNICAddress(NICID id,
                                                             NetworkProtocolNumber proto) const {
  auto n = GetNIC(id);
  if (!n) return {{}, ErrUnknownNICID};
  auto ep = n->GetNetworkEndpoint(proto);
  if (!ep) return {{}, ErrUnknownProtocol};
  AddressableEndpoint* a = ep->Addressable();
  if (a == nullptr) return {{}, ErrNotSupported};
  return {a->MainAddress(), kNoError};
}

NICID Stack::CheckLocalAddress(NICID id, NetworkProtocolNumber proto, const Address& addr) const {
  sync::ReaderLock l(&mu_);
  if (id != 0) {
    // A named NIC decides by itself: IPv4 needs no look at the address, other protocols ask the
    // NIC (which accepts any address when it spoofs or is promiscuous).
    auto it = nics_.find(id);
    if (it == nics_.end()) return 0;
    if (proto == 0x0800) return id;
    return it->second->CheckLocalAddress(proto, addr) ? id : 0;
  }
  for (auto& [nid, n] : nics_) {
    AddressableEndpoint* a = n->Addressable(proto);
    if (a == nullptr) continue;
    auto e = a->AcquireAssignedAddress(addr, false, PrimaryEndpointBehavior::NeverPrimaryEndpoint);
    if (e) {
      e->DecRef();
      return nid;
    }
  }
  return 0;
}

void Stack::SetRouteTable(std::vector<tcpip::Route> table) {
  sync::MutexLock l(&route_mu_);
  route_table_ = std::move(table);
}

std::vector<tcpip::Route> Stack::GetRouteTable() const {
  sync::ReaderLock l(&route_mu_);
  return route_table_;
}

void Stack::AddRoute(tcpip::Route r) {
  sync::MutexLock l(&route_mu_);
  route_table_.push_back(r);
}

void Stack::RemoveRoutes(const std::function<bool(const tcpip::Route&)>& pred) {
  sync::MutexLock l(&route_mu_);
  std::vector<tcpip::Route> kept;
  for (auto& r : route_table_) {
    if (!pred(r)) kept.push_back(r);
  }
  route_table_ = std::move(kept);
}

std::pair<std::shared_ptr<Route>, Error> Stack::FindRoute(NICID id, const Address& local,
                                                          const Address& remote,
                                                          NetworkProtocolNumber proto,
                                                          bool /*multicast_loop*/) {
  sync::ReaderLock l(&mu_);
  // The local address entry of `n` for sending to `remote`: the given local address (accepted
  // as a temporary one when the NIC spoofs) or the NIC's primary address.
  auto local_entry = [&](const std::shared_ptr<NIC>& n) -> AddressEndpointRef {
    if (!n->Enabled()) return nullptr;
    AddressableEndpoint* a = n->Addressable(proto);
    if (a == nullptr) return nullptr;
    if (local.Len() == 0) return a->AcquireOutgoingPrimaryAddress(remote, false);
    return a->AcquireAssignedAddress(local, n->Spoofing(),
                                     PrimaryEndpointBehavior::NeverPrimaryEndpoint);
  };
  const bool need_route = !NeedsNoRoute(remote);
  if (id != 0 && !need_route) {
    auto it = nics_.find(id);
    if (it != nics_.end()) {
      if (auto e = local_entry(it->second)) {
        return {std::make_shared<Route>(it->second, std::move(e), remote, Address(), proto),
                kNoError};
      }
    }
    return {nullptr, IsLoopback(remote) ? ErrBadLocalAddress : ErrNetworkUnreachable};
  }
  {
    sync::ReaderLock rl(&route_mu_);
    for (const tcpip::Route& r : route_table_) {
      if (remote.Len() != 0 && !r.destination.Contains(remote)) continue;
      if (remote.Len() == 0 && r.destination.ID().Len() != local.Len() && local.Len() != 0) {
        continue;
      }
      if (id != 0 && r.nic != id) continue;
      auto it = nics_.find(r.nic);
      if (it == nics_.end()) continue;
      if (auto e = local_entry(it->second)) {
        Address next_hop = r.gateway.Len() > 0 ? r.gateway : Address();
        return {std::make_shared<Route>(it->second, std::move(e), remote, next_hop, proto),
                kNoError};
      }
    }
  }
  if (need_route) return {nullptr, ErrHostUnreachable};
  if (IsLoopback(remote)) return {nullptr, ErrBadLocalAddress};
  return {nullptr, ErrNetworkUnreachable};
}

Error Stack::RegisterTransportEndpoint(const std::vector<NetworkProtocolNumber>& net_protos,
                                       TransportProtocolNumber proto, const TransportEndpointID& id,
                                       std::shared_ptr<TransportEndpoint> ep, PortFlags flags,
                                       NICID bind_nic) {
  return demux_->RegisterEndpoint(net_protos, proto, id, std::move(ep), flags, bind_nic);
}

Error Stack::CheckRegisterTransportEndpoint(const std::vector<NetworkProtocolNumber>& net_protos,
                                            TransportProtocolNumber proto,
                                            const TransportEndpointID& id, PortFlags flags,
                                            NICID bind_nic) {
  return demux_->CheckEndpoint(net_protos, proto, id, flags, bind_nic);
}

void Stack::UnregisterTransportEndpoint(const std::vector<NetworkProtocolNumber>& net_protos,
                                        TransportProtocolNumber proto,
                                        const TransportEndpointID& id,
                                        const std::shared_ptr<TransportEndpoint>& ep,
                                        PortFlags flags, NICID bind_nic) {
  demux_->UnregisterEndpoint(net_protos, proto, id, ep.get(), flags, bind_nic);
}

std::shared_ptr<TransportEndpoint> Stack::FindTransportEndpoint(NetworkProtocolNumber net_proto,
                                                                TransportProtocolNumber proto,
                                                                const TransportEndpointID& id,
                                                                NICID nic) {
  return demux_->FindTransportEndpoint(net_proto, proto, id, nic);
}

Error Stack::RegisterRawTransportEndpoint(NetworkProtocolNumber net, TransportProtocolNumber trans,
                                          std::shared_ptr<RawTransportEndpoint> ep) {
  return demux_->RegisterRawEndpoint(net, trans, std::move(ep));
}

void Stack::UnregisterRawTransportEndpoint(NetworkProtocolNumber net, TransportProtocolNumber trans,
                                           const std::shared_ptr<RawTransportEndpoint>& ep) {
  demux_->UnregisterRawEndpoint(net, trans, ep.get());
}

std::vector<std::shared_ptr<TransportEndpoint>> Stack::RegisteredEndpoints() {
  sync::MutexLock l(&mu_);
  std::vector<std::shared_ptr<TransportEndpoint>> out;
  for (auto& [n, np] : net_protos_) {
    for (auto& [t, tp] : trans_protos_) {
      auto eps = demux_->TransportEndpoints(n, t);
      out.insert(out.end(), eps.begin(), eps.end());
    }
  }
  return out;
}

void Stack::NoteUnknownTransport(TransportProtocolNumber proto) {
  sync::MutexLock l(&unknown_mu_);
  if (std::find(unknown_l4_.begin(), unknown_l4_.end(), proto) == unknown_l4_.end()) {
    unknown_l4_.push_back(proto);
  }
}

std::vector<TransportProtocolNumber> Stack::UnknownTransportProtocolsSeen() const {
  sync::MutexLock l(&unknown_mu_);
  return unknown_l4_;
}

void Stack::Close() {
  for (auto& [n, p] : trans_protos_) p.proto->Close();
  for (auto& [n, p] : net_protos_) p->Close();
}

void Stack::Wait() {
  for (auto& [n, p] : trans_protos_) p.proto->Wait();
  for (auto& [n, p] : net_protos_) p->Wait();
  sync::ReaderLock l(&mu_);
  for (auto& [id, n] : nics_) n->Link()->Wait();
}

}  // namespace pkg::tcpip::stack
