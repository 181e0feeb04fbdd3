/*
 * Implements the part shared by datagram endpoints: local and peer addresses, routing, IP-level
 * options, multicast memberships and the accounting of send-buffer space. A transport calls Init
 * once, then Bind or Connect, whose "AndThen" forms let it register itself before the new state is
 * committed. To send, it takes a WriteContext from AcquireContextForWrite, which fixes route, TTL
 * and TOS, then allocates a packet through it and writes it. Packet memory is charged to a shared
 * account until the packet is released. `mu_` guards the state, with the info lock and the account
 * lock taken inside it.
 */
#include "pkg/tcpip/transport/internal/network/endpoint.h"

#include <utility>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/transport/internal/network/route_ops.h"

namespace pkg::tcpip::transport::internal::network {

namespace {

constexpr NetworkProtocolNumber kIPv4 = 0x0800;
constexpr NetworkProtocolNumber kIPv6 = 0x86dd;

bool IsMulticast(const Address& a) {
  return (a.Len() == 4 && header::IsV4MulticastAddress(a)) ||
         (a.Len() == 16 && header::IsV6MulticastAddress(a));
}

}  // namespace

// The send-buffer charge of packets in flight. Shared with the release actions of those
// packets, which may run after the endpoint is gone: `ops` and `wq` are cleared then.
struct Endpoint::SendAccount {
  sync::Mutex mu;
  int64_t in_use TAMS_GUARDED_BY(mu) = 0;
  SocketOptions* ops TAMS_GUARDED_BY(mu) = nullptr;  // null once the endpoint is gone
  waiter::Queue* wq TAMS_GUARDED_BY(mu) = nullptr;

  // Runs when a packet buffer is released and gives back exactly what TryNewPacketBuffer charged
  // for it. Writers are woken only once usage is below the limit, the same test that admits a new
  // packet.
  void Return(int64_t size) {
    waiter::Queue* notify = nullptr;
    {
      sync::MutexLock l(&mu);
      // A count below the packet's size means a charge was returned twice or never taken, so the
      // accounting can no longer be relied on.
      if (in_use < size) {
        Fatal("e.sendBufferSizeInUse=(%lld) < pktSize(=%lld)", static_cast<long long>(in_use),
              static_cast<long long>(size));
      }
      in_use -= size;
      if (ops != nullptr && in_use < ops->GetSendBufferSize()) notify = wq;
      // Notify under the lock so that the endpoint cannot be destroyed meanwhile.
      if (notify != nullptr) notify->Notify(waiter::WritableMask);
    }
  }
};

// ---- WriteContext -------------------------------------------------------------------------

WriteContext& WriteContext::operator=(WriteContext&& o) noexcept {
  // Moving onto itself must not reach Release, which would drop the route being moved. Clearing
  // `o.e_` afterwards leaves a single context attached to the endpoint.
  if (this != &o) {
    Release();
    e_ = o.e_;
    route_ = std::move(o.route_);
    ttl_ = o.ttl_;
    tos_ = o.tos_;
    o.e_ = nullptr;
  }
  return *this;
}

uint32_t WriteContext::MTU() const { return RouteMTU(*route_); }

WritePacketInfo WriteContext::PacketInfo() const {
  WritePacketInfo i;
  i.NetProto = route_->NetProto();
  i.LocalAddress = route_->LocalAddress();
  i.RemoteAddress = route_->RemoteAddress();
  i.MaxHeaderLength = RouteMaxHeaderLength(*route_);
  i.RequiresTXTransportChecksum = RouteRequiresTXTransportChecksum(*route_);
  return i;
}

// Allocates a packet charged to the send buffer, or returns null when the buffer is already full.
// The caller has to handle null, usually by waiting for the writable event.
stack::PacketBuffer* WriteContext::TryNewPacketBuffer(int reserve_hdr_bytes,
                                                      buffer::Buffer payload) {
  // The release action captures the account, not the endpoint, since the packet may outlive the
  // endpoint.
  std::shared_ptr<Endpoint::SendAccount> acct = e_->account_;
  // Must be computed before `payload` is moved from below. The same value is charged and later
  // returned, even if the packet grows or shrinks in between.
  const int64_t size = reserve_hdr_bytes + payload.Size();
  {
    sync::MutexLock l(&acct->mu);
    // A single packet may take the count past the limit; only the next one is refused.
    if (acct->in_use >= e_->ops_->GetSendBufferSize()) return nullptr;
    // With a limit of 1000 and 999 in use, a packet of 500 is admitted and brings the count to
    // 1499. The next is refused until releases bring the count below 1000.
    acct->in_use += size;
  }
  return stack::NewPacketBuffer({.ReserveHeaderBytes = reserve_hdr_bytes,
                                 .Payload = std::move(payload),
                                 .OnRelease = [acct, size] { acct->Return(size); }});
}

Error WriteContext::WritePacket(stack::PacketBuffer* pkt, bool header_included) {
  {
    // The lock covers only the read of `owner_`; the packet is sent without `mu_` held.
    sync::ReaderLock l(&e_->mu_);
    pkt->Owner = e_->owner_;
  }
  // The caller supplied the IP header, so the context's TTL and TOS are not applied, and errors, a
  // full queue included, are returned as they are.
  if (header_included) return RouteWriteHeaderIncludedPacket(*route_, pkt);
  stack::NetworkHeaderParams params{e_->trans_proto_, ttl_, tos_};
  Error err = RouteWritePacket(*route_, params, pkt);
  if (err != ErrNoBufferSpace) return err;
  bool recv_err = false;
  switch (route_->NetProto()) {
    case kIPv4:
      recv_err = e_->ops_->GetIPv4RecvError();
      break;
    case kIPv6:
      recv_err = e_->ops_->GetIPv6RecvError();
      break;
    default:
      Fatal("unhandled network protocol number = %d", static_cast<int>(route_->NetProto()));
  }
  // A socket that asked for IP-level errors is told about the full queue; otherwise the write
  // reports success.
  if (recv_err) return err;
  // The link's queue is full. Datagram semantics let the packet go, but it is counted so that
  // the loss can be seen.
  e_->drops_no_buffer_space_.fetch_add(1, std::memory_order_relaxed);
  return kNoError;
}

void WriteContext::Release() {
  route_.reset();
  e_ = nullptr;
}

// ---- Endpoint -----------------------------------------------------------------------------

Endpoint::Endpoint() : account_(std::make_shared<SendAccount>()) {}

// Packets still in flight keep the account alive. Clearing the pointers under its lock makes their
// release actions only lower the count, without touching the options or the waiter queue.
Endpoint::~Endpoint() {
  sync::MutexLock l(&account_->mu);
  account_->ops = nullptr;
  account_->wq = nullptr;
}

void Endpoint::Init(stack::Stack* s, NetworkProtocolNumber net_proto,
                    TransportProtocolNumber trans_proto, SocketOptions* ops, waiter::Queue* wq) {
  sync::MutexLock l(&mu_);
  // A second Init would discard the membership records while the stack still held the joined
  // groups.
  if (initialized_) {
    Fatal("endpoint is already initialized; got e.multicastMemberships = %zu entries, want = nil",
          multicast_memberships_.size());
  }
  if (net_proto != kIPv4 && net_proto != kIPv6) {
    Fatal("invalid protocol number = %d", static_cast<int>(net_proto));
  }
  initialized_ = true;
  stack_ = s;
  ops_ = ops;
  net_proto_ = net_proto;
  trans_proto_ = trans_proto;
  waiter_queue_ = wq;
  {
    sync::MutexLock al(&account_->mu);
    account_->ops = ops;
    account_->wq = wq;
  }
  stack::TransportEndpointInfo info;
  info.NetProto = net_proto;
  info.TransProto = trans_proto;
  SetInfo(info);
  effective_net_proto_ = net_proto;
  // The two defaults use different markers: 0 means "use the route's TTL" for IPv4, while for IPv6
  // that is -1, so a hop limit of 0 can be set explicitly.
  ipv4_ttl_ = 0;
  ipv6_hop_limit_ = -1;
  multicast_ttl_ = 1;
  multicast_memberships_.clear();
  SetState(DatagramEndpointState::kInitial);
}

// `info_` has its own lock, so Info() works both from methods that already hold `mu_` and from
// callers that hold nothing. Methods update a copy and store it whole, so that a reader never sees
// a half-changed record.
void Endpoint::SetInfo(const stack::TransportEndpointInfo& info) {
  sync::MutexLock l(&info_mu_);
  info_ = info;
}

stack::TransportEndpointInfo Endpoint::Info() const {
  sync::ReaderLock l(&info_mu_);
  return info_;
}

void Endpoint::Close() {
  sync::MutexLock l(&mu_);
  if (State() == DatagramEndpointState::kClosed) return;
  // The stack holds the group memberships apart from this object, so they have to be given up
  // here. Failures are ignored because the endpoint closes regardless.
  for (const auto& [m, unused] : multicast_memberships_) {
    (void)unused;
    (void)LeaveGroup(stack_, net_proto_, m.nic, m.addr);
  }
  multicast_memberships_.clear();
  connected_route_.reset();
  SetState(DatagramEndpointState::kClosed);
}

void Endpoint::SetOwner(const PacketOwner* owner) {
  sync::MutexLock l(&mu_);
  owner_ = owner;
}

// Tells whether `a` is a group or broadcast address, including the broadcast address of a subnet
// known to the stack. Such an address can be bound to receive, but is not used as a source.
bool Endpoint::IsBroadcastOrMulticast(NICID nic, NetworkProtocolNumber proto,
                                      const Address& a) const {
  return a == header::IPv4Broadcast() || IsMulticast(a) || IsSubnetBroadcast(stack_, nic, proto, a);
}

// Settles which network protocol an address belongs to and unwraps IPv4-mapped IPv6 addresses to 4
// bytes. An empty address takes the endpoint's own protocol. The result is then checked against
// the local address and the V6-only option; `*proto` is written only on success.
ErrorOr<FullAddress> Endpoint::CheckV4Mapped(const FullAddress& addr,
                                             NetworkProtocolNumber* proto) const {
  stack::TransportEndpointInfo info = Info();
  const bool v6only = ops_->GetV6Only();
  FullAddress out = addr;
  NetworkProtocolNumber p = net_proto_;
  if (addr.addr.Len() == 4) {
    p = kIPv4;
  } else if (addr.addr.Len() == 16 && header::IsV4MappedAddress(addr.addr)) {
    out.addr = addr.addr.To4();
    if (out.addr == AddrFrom4({0, 0, 0, 0})) out.addr = Address();
    p = kIPv4;
  }
  const int local_len = info.ID.LocalAddress.Len();
  // Once a local address is set, its family is fixed. An IPv6 endpoint bound to a mapped IPv4
  // address stores 4 bytes, so a later 16-byte destination that is not mapped is refused.
  if (local_len == 4 && addr.addr.Len() == 16) return ErrInvalidEndpointState;
  if (local_len == 16 && addr.addr.Len() == 4) return ErrNetworkUnreachable;
  if (p != net_proto_) {
    // The one permitted mismatch is a dual-stack IPv6 endpoint speaking IPv4; an IPv4 endpoint can
    // never use IPv6.
    if (net_proto_ == kIPv6 && p == kIPv4) {
      if (v6only) return ErrHostUnreachable;
    } else {
      return ErrInvalidEndpointState;
    }
  }
  *proto = p;
  return out;
}

// Finds a route to `dst`, filling in a missing source address and NIC from the endpoint's state.
// The caller holds `mu_`. `*used_nic` receives the NIC asked for, not the one the route chose, so
// it stays 0 if nothing constrained the search.
ErrorOr<std::shared_ptr<stack::Route>> Endpoint::ConnectRouteRLocked(NICID nic, Address local,
                                                                     const FullAddress& dst,
                                                                     NetworkProtocolNumber proto,
                                                                     NICID* used_nic) {
  if (local.Len() == 0) {
    local = Info().ID.LocalAddress;
    // An endpoint bound to a group or broadcast address receives on it but cannot send from it, so
    // the source is left for the route to choose.
    if (IsBroadcastOrMulticast(nic, proto, local)) local = Address();
    if (IsMulticast(dst.addr)) {
      // The multicast interface option is only a fallback: a NIC already given by the caller wins.
      if (nic == 0) nic = multicast_nic_id_;
      if (local.Len() == 0 && nic == 0) local = multicast_addr_;
    }
  }
  ErrorOr<std::shared_ptr<stack::Route>> r =
      stack_->FindRoute(nic, local, dst.addr, proto, ops_->GetMulticastLoop());
  if (!r) return r;
  *used_nic = nic;
  return r;
}

// Picks the TTL for a write that carries none of its own. Multicast is tested first, so the
// unicast settings do not affect group traffic, which goes out with 1 until the option is changed.
uint8_t Endpoint::CalculateTTL(const stack::Route& r) const {
  if (IsMulticast(r.RemoteAddress())) return multicast_ttl_;
  switch (r.NetProto()) {
    case kIPv4:
      if (ipv4_ttl_ != 0) return ipv4_ttl_;
      break;
    case kIPv6:
      if (ipv6_hop_limit_ != -1) return static_cast<uint8_t>(ipv6_hop_limit_);
      break;
    default:
      Fatal("invalid protocol number = %d", static_cast<int>(r.NetProto()));
  }
  return RouteDefaultTTL(r);
}

// Checks that a write is allowed and resolves route, TTL and TOS into a context. Only a shared
// lock is taken, so writers may run in parallel. The context holds a plain pointer to this
// endpoint, which therefore has to outlive it.
ErrorOr<WriteContext> Endpoint::AcquireContextForWrite(const WriteOptions& opts) {
  sync::ReaderLock l(&mu_);
  if (opts.more) return std::unexpected(ErrInvalidOptionValue);
  const DatagramEndpointState state = State();
  if (state == DatagramEndpointState::kClosed) return std::unexpected(ErrInvalidEndpointState);
  if (write_shutdown_) return std::unexpected(ErrClosedForSend);

  // The test uses the protocol settled at bind or connect: an IPv6 endpoint that ended up on IPv4
  // ignores IPv6 packet info.
  const bool has_pkt_info =
      effective_net_proto_ == kIPv6 && opts.control_messages.has_ipv6_packet_info;
  const stack::TransportEndpointInfo info = Info();

  std::shared_ptr<stack::Route> route;
  FullAddress to;
  if (opts.to == nullptr) {
    if (state != DatagramEndpointState::kConnected) {
      return std::unexpected(ErrDestinationRequired);
    }
    if (!has_pkt_info) {
      // The usual connected write reuses the cached route. Packet info can name another NIC or
      // source, so in that case the peer's address goes through a new lookup below.
      route = connected_route_;
    } else {
      to = FullAddress{info.RegisterNICID, info.ID.RemoteAddress, 0, {}};
    }
  } else {
    to = *opts.to;
  }

  if (route == nullptr) {
    NICID nic = to.nic;
    // The NIC is chosen in a fixed order: the one in the destination, then the bound device, then
    // the NIC given to Bind, and last the one registered under. Two explicit choices that disagree
    // fail instead of one overriding the other.
    if (nic == 0) nic = ops_->GetBindToDevice();
    Address local_addr;
    if (has_pkt_info) {
      const IPv6PacketInfo& pi = opts.control_messages.ipv6_packet_info;
      if (pi.nic != 0) {
        if (nic != 0 && nic != pi.nic) return std::unexpected(ErrHostUnreachable);
        // Without a source in the packet info, the bound address remains the source, so it has to
        // exist on the requested NIC.
        if (pi.addr.Len() == 0) {
          if (info.BindNICID != 0 && info.BindNICID != pi.nic) {
            return std::unexpected(ErrHostUnreachable);
          }
          if (info.ID.LocalAddress.Len() != 0 &&
              stack_->CheckLocalAddress(pi.nic, kIPv6, info.ID.LocalAddress) == 0) {
            return std::unexpected(ErrBadLocalAddress);
          }
        }
        nic = pi.nic;
      }
      // A source address given for this write replaces the bound one, but it must be assigned
      // locally.
      if (pi.addr.Len() != 0) {
        if (stack_->CheckLocalAddress(nic, kIPv6, pi.addr) == 0) {
          return std::unexpected(ErrBadLocalAddress);
        }
        local_addr = pi.addr;
      }
    } else {
      if (info.BindNICID != 0) {
        if (nic != 0 && nic != info.BindNICID) return std::unexpected(ErrHostUnreachable);
        nic = info.BindNICID;
      }
      // Weakest choice: for an endpoint bound by address alone, this is the NIC on which Bind
      // found that address.
      if (nic == 0) nic = info.RegisterNICID;
    }
    NetworkProtocolNumber proto = 0;
    ErrorOr<FullAddress> dst = CheckV4Mapped(to, &proto);
    if (!dst) return dst.error();
    NICID used = 0;
    ErrorOr<std::shared_ptr<stack::Route>> r =
        ConnectRouteRLocked(nic, local_addr, *dst, proto, &used);
    if (!r) return r.error();
    route = std::move(*r);
  }

  // Checked on the final route, cached ones included, so switching the broadcast option off also
  // stops an endpoint that is already connected.
  if (!ops_->GetBroadcast() && RouteIsOutboundBroadcast(*route)) {
    return std::unexpected(ErrBroadcastDisabled);
  }

  WriteContext ctx;
  ctx.e_ = this;
  switch (route->NetProto()) {
    case kIPv4:
      ctx.tos_ = ipv4_tos_;
      // A TTL in the control messages applies to this write alone and beats the stored settings,
      // for multicast too.
      ctx.ttl_ = opts.control_messages.has_ttl ? opts.control_messages.ttl : CalculateTTL(*route);
      break;
    case kIPv6:
      ctx.tos_ = ipv6_tclass_;
      ctx.ttl_ = opts.control_messages.has_hop_limit ? opts.control_messages.hop_limit
                                                     : CalculateTTL(*route);
      break;
    default:
      Fatal("invalid protocol number = %d", static_cast<int>(route->NetProto()));
  }
  ctx.route_ = std::move(route);
  return ctx;
}

// The same comparison as in TryNewPacketBuffer, so true means that a packet would be admitted at
// this moment. Other writers may use up the space before the caller acts.
bool Endpoint::HasSendSpace() {
  sync::MutexLock l(&account_->mu);
  return account_->in_use < ops_->GetSendBufferSize();
}

void Endpoint::MaybeSignalWritable() {
  // Covers the case where space appears without a packet being released, such as when the limit is
  // raised.
  if (HasSendSpace()) waiter_queue_->Notify(waiter::WritableMask);
}

int64_t Endpoint::SendBufferSizeInUseForTesting() {
  sync::MutexLock l(&account_->mu);
  return account_->in_use;
}

// Drops the peer and does nothing unless connected. An endpoint that was once bound returns to its
// bound address, including an empty one; otherwise the address that Connect took from the route is
// forgotten as well.
void Endpoint::Disconnect() {
  sync::MutexLock l(&mu_);
  if (State() != DatagramEndpointState::kConnected) return;
  stack::TransportEndpointInfo info = Info();
  if (was_bound_) {
    info.ID = stack::TransportEndpointID{};
    info.ID.LocalAddress = info.BindAddr;
    SetState(DatagramEndpointState::kBound);
  } else {
    info.ID = stack::TransportEndpointID{};
    SetState(DatagramEndpointState::kInitial);
  }
  SetInfo(info);
  connected_route_.reset();
}

Error Endpoint::Connect(const FullAddress& addr) {
  return ConnectAndThen(addr, [](NetworkProtocolNumber, const stack::TransportEndpointID&,
                                 const stack::TransportEndpointID&) { return kNoError; });
}

// Connects to `addr`, running `step` between finding the route and committing the result. `step`
// gets the old and the new ID so that a transport can swap its registration. It runs with `mu_`
// held and so must not call methods here that take that lock.
Error Endpoint::ConnectAndThen(FullAddress addr, const ConnectStep& step) {
  // Ports belong to the transport; this layer deals only in addresses.
  addr.port = 0;
  sync::MutexLock l(&mu_);
  stack::TransportEndpointInfo info = Info();
  NICID nic = addr.nic;
  switch (State()) {
    case DatagramEndpointState::kInitial:
      break;
    case DatagramEndpointState::kBound:
    case DatagramEndpointState::kConnected:
      // A NIC given to Bind is binding for Connect as well: leaving it out inherits that NIC,
      // naming a different one fails.
      if (info.BindNICID != 0) {
        if (nic != 0 && nic != info.BindNICID) return ErrInvalidEndpointState;
        nic = info.BindNICID;
      }
      break;
    case DatagramEndpointState::kClosed:
      return ErrInvalidEndpointState;
  }
  NetworkProtocolNumber proto = 0;
  ErrorOr<FullAddress> dst = CheckV4Mapped(addr, &proto);
  if (!dst) return dst.error();
  NICID used = 0;
  ErrorOr<std::shared_ptr<stack::Route>> found =
      ConnectRouteRLocked(nic, Address(), *dst, proto, &used);
  if (!found) return found.error();
  std::shared_ptr<stack::Route> r = std::move(*found);

  stack::TransportEndpointID next;
  next.LocalAddress = info.ID.LocalAddress;
  next.RemoteAddress = r->RemoteAddress();
  // Only an endpoint without a local address adopts the route's source. A bound one keeps its
  // address even when that is empty, and a reconnecting one keeps the address it has.
  if (State() == DatagramEndpointState::kInitial) next.LocalAddress = r->LocalAddress();

  // Nothing has been stored yet, so if the step fails the endpoint keeps its earlier state, and
  // its earlier peer if it had one.
  if (Error e = step(r->NetProto(), info.ID, next)) return e;  // `r` goes with the scope

  connected_route_ = std::move(r);
  info.ID = next;
  info.RegisterNICID = used;
  SetInfo(info);
  effective_net_proto_ = proto;
  SetState(DatagramEndpointState::kConnected);
  return kNoError;
}

// Stops the write side only: later calls to AcquireContextForWrite fail with ErrClosedForSend,
// while addresses, route and state stay as they are.
Error Endpoint::Shutdown() {
  sync::MutexLock l(&mu_);
  switch (State()) {
    case DatagramEndpointState::kInitial:
    case DatagramEndpointState::kClosed:
      return ErrNotConnected;
    case DatagramEndpointState::kBound:
    case DatagramEndpointState::kConnected:
      write_shutdown_ = true;
      return kNoError;
  }
  Fatal("unhandled state = %s", String(State()).c_str());
}

Error Endpoint::Bind(const FullAddress& addr) {
  return BindAndThen(addr, [](NetworkProtocolNumber, const Address&) { return kNoError; });
}

// Binds an endpoint that is still initial, so a second bind fails. `step` lets the transport
// reserve or register the address; it runs under `mu_` and before any change, so its failure
// leaves the endpoint unbound.
Error Endpoint::BindAndThen(FullAddress addr, const BindStep& step) {
  addr.port = 0;
  sync::MutexLock l(&mu_);
  if (State() != DatagramEndpointState::kInitial) return ErrInvalidEndpointState;
  NetworkProtocolNumber proto = 0;
  ErrorOr<FullAddress> mapped = CheckV4Mapped(addr, &proto);
  if (!mapped) return mapped.error();
  const FullAddress& a = *mapped;
  NICID nic = a.nic;
  // An ordinary address must be assigned to a local NIC. Wildcard, group and broadcast addresses
  // are not owned by a NIC, so they skip the check and keep the caller's NIC, which may be 0.
  if (a.addr.Len() != 0 && !IsBroadcastOrMulticast(a.nic, proto, a.addr)) {
    nic = stack_->CheckLocalAddress(a.nic, proto, a.addr);
    if (nic == 0) return ErrBadLocalAddress;
  }
  if (Error e = step(proto, a.addr)) return e;
  was_bound_ = true;
  stack::TransportEndpointInfo info = Info();
  info.ID = stack::TransportEndpointID{};
  info.ID.LocalAddress = a.addr;
  // The NIC asked for and the NIC found are kept apart. Binding with NIC 0 to an address that
  // lives on NIC 1 stores 0 here and 1 in RegisterNICID, so sending prefers NIC 1 but may still
  // use another.
  info.BindNICID = a.nic;
  info.RegisterNICID = nic;
  info.BindAddr = a.addr;
  SetInfo(info);
  effective_net_proto_ = proto;
  SetState(DatagramEndpointState::kBound);
  return kNoError;
}

bool Endpoint::WasBound() {
  sync::ReaderLock l(&mu_);
  return was_bound_;
}

FullAddress Endpoint::GetLocalAddress() {
  sync::ReaderLock l(&mu_);
  stack::TransportEndpointInfo info = Info();
  FullAddress a;
  a.nic = info.RegisterNICID;
  a.addr = info.BindAddr;
  // While connected, the route's source is reported, so a wildcard bind shows a concrete address.
  // Port 0 is left for the transport to fill in.
  if (State() == DatagramEndpointState::kConnected && connected_route_) {
    a.addr = connected_route_->LocalAddress();
  }
  return a;
}

std::pair<FullAddress, bool> Endpoint::GetRemoteAddress() {
  // The flag in the pair is false when there is no peer, in which case the address has no meaning.
  sync::ReaderLock l(&mu_);
  if (State() != DatagramEndpointState::kConnected || !connected_route_) {
    return {FullAddress{}, false};
  }
  return {FullAddress{Info().RegisterNICID, connected_route_->RemoteAddress(), 0, {}}, true};
}

Error Endpoint::SetSockOptInt(SockOptInt opt, int v) {
  switch (opt) {
    case kMTUDiscoverOption:
      // Path-MTU discovery is not done: only "don't" is accepted, and nothing is stored.
      return v == kPMTUDiscoveryDont ? kNoError : ErrNotSupported;
    default:
      break;
  }
  sync::MutexLock l(&mu_);
  switch (opt) {
    case kIPv4TOSOption:
      ipv4_tos_ = static_cast<uint8_t>(v);
      break;
    case kIPv6TrafficClassOption:
      ipv6_tclass_ = static_cast<uint8_t>(v);
      break;
    case kMulticastTTLOption:
      multicast_ttl_ = static_cast<uint8_t>(v);
      break;
    // Storing 0 brings back the route's default TTL, as CalculateTTL treats 0 as unset; for the
    // hop limit below, -1 does the same.
    case kTTLOption:
      ipv4_ttl_ = static_cast<uint8_t>(v);
      break;
    case kIPv6HopLimitOption:
      ipv6_hop_limit_ = static_cast<int16_t>(v);
      break;
    default:
      break;  // accepted without effect
  }
  return kNoError;
}

ErrorOr<int> Endpoint::GetSockOptInt(SockOptInt opt) {
  sync::ReaderLock l(&mu_);
  switch (opt) {
    case kIPv4TOSOption:
      return ipv4_tos_;
    case kIPv6TrafficClassOption:
      return ipv6_tclass_;
    case kMTUDiscoverOption:
      return kPMTUDiscoveryDont;
    case kMulticastTTLOption:
      return multicast_ttl_;
    case kTTLOption:
      return ipv4_ttl_;
    case kIPv6HopLimitOption:
      return ipv6_hop_limit_;
    default:
      return std::unexpected(ErrUnknownProtocolOption);
  }
}

// Checks that the group fits the endpoint's protocol and resolves the NIC for a join or leave. An
// interface address takes part in the lookup along with the NIC; with neither given, the NIC of
// the route to the group is used. It reads no state that changes after Init, so callers run it
// before locking `mu_`.
ErrorOr<NICID> Endpoint::MembershipNIC(NICID nic, const Address& iface, const Address& group) {
  const bool ok =
      (net_proto_ == kIPv4 && group.Len() == 4 && header::IsV4MulticastAddress(group)) ||
      (net_proto_ == kIPv6 && group.Len() == 16 && header::IsV6MulticastAddress(group));
  if (!ok) return ErrInvalidOptionValue;
  if (iface.Unspecified() && nic == 0) {
    ErrorOr<std::shared_ptr<stack::Route>> r =
        stack_->FindRoute(0, Address(), group, net_proto_, false);
    if (r && *r) nic = (*r)->NICID();
  } else if (!iface.Unspecified()) {
    nic = stack_->CheckLocalAddress(nic, net_proto_, iface);
  }
  if (nic == 0) return ErrUnknownDevice;
  return nic;
}

Error Endpoint::SetSockOpt(SettableSocketOption& opt) {
  if (auto* o = dynamic_cast<MulticastInterfaceOption*>(&opt)) {
    sync::MutexLock l(&mu_);
    NetworkProtocolNumber proto = 0;
    ErrorOr<FullAddress> fa = CheckV4Mapped(FullAddress{0, o->interface_addr, 0, {}}, &proto);
    if (!fa) return fa.error();
    const Address addr = fa->addr;
    NICID nic = o->nic;
    // Giving neither NIC nor address removes the earlier choice and leaves later multicast sends
    // to routing.
    if (nic == 0 && addr.Len() == 0) {
      multicast_addr_ = Address();
      multicast_nic_id_ = 0;
      return kNoError;
    }
    if (nic != 0) {
      if (!stack_->CheckNIC(nic)) return ErrBadLocalAddress;
    } else {
      nic = stack_->CheckLocalAddress(0, proto, addr);
      if (nic == 0) return ErrBadLocalAddress;
    }
    const NICID bind_nic = Info().BindNICID;
    // An endpoint bound to one NIC cannot send its multicast through another.
    if (bind_nic != 0 && bind_nic != nic) return ErrInvalidEndpointState;
    multicast_nic_id_ = nic;
    multicast_addr_ = addr;
    return kNoError;
  }
  if (auto* o = dynamic_cast<AddMembershipOption*>(&opt)) {
    ErrorOr<NICID> found = MembershipNIC(o->nic, o->interface_addr, o->multicast_addr);
    if (!found) return found.error();
    const NICID nic = *found;
    sync::MutexLock l(&mu_);
    Membership m{nic, o->multicast_addr};
    // Memberships are keyed by NIC and group, so the same group may be joined on two NICs, but not
    // twice on one.
    if (multicast_memberships_.contains(m)) return ErrPortInUse;
    // The record is made only after the join succeeds, so that Close leaves just the groups that
    // were really joined.
    if (Error e = JoinGroup(stack_, net_proto_, nic, o->multicast_addr)) return e;
    multicast_memberships_[m] = true;
    return kNoError;
  }
  if (auto* o = dynamic_cast<RemoveMembershipOption*>(&opt)) {
    ErrorOr<NICID> found = MembershipNIC(o->nic, o->interface_addr, o->multicast_addr);
    if (!found) return found.error();
    const NICID nic = *found;
    sync::MutexLock l(&mu_);
    Membership m{nic, o->multicast_addr};
    // Only groups joined through this endpoint can be left, and the arguments must resolve to the
    // same NIC as the join did.
    if (!multicast_memberships_.contains(m)) return ErrBadLocalAddress;
    if (Error e = LeaveGroup(stack_, net_proto_, nic, o->multicast_addr)) return e;
    multicast_memberships_.erase(m);
    return kNoError;
  }
  // Other options are accepted without effect, whereas GetSockOpt reports an error for those it
  // does not know.
  return kNoError;
}

Error Endpoint::GetSockOpt(GettableSocketOption& opt) {
  if (auto* o = dynamic_cast<MulticastInterfaceOption*>(&opt)) {
    sync::ReaderLock l(&mu_);
    o->nic = multicast_nic_id_;
    o->interface_addr = multicast_addr_;
    return kNoError;
  }
  return ErrUnknownProtocolOption;
}

// Adds the IP details of a received packet that the socket asked for. `net_proto` decides which
// options are consulted, and each value is paired with its `has_` flag, so entries that were not
// requested stay unmarked. Any protocol other than IPv4 or IPv6 is fatal.
void AddIPControlMessages(const SocketOptions& ops, NetworkProtocolNumber net_proto,
                          uint8_t tos_or_tclass, uint8_t ttl_or_hop_limit, const IPPacketInfo& info,
                          ReceivableControlMessages* cm) {
  switch (net_proto) {
    case 0x0800:
      if (ops.GetReceiveTOS()) {
        cm->has_tos = true;
        cm->tos = tos_or_tclass;
      }
      if (ops.GetReceiveTTL()) {
        cm->has_ttl = true;
        cm->ttl = ttl_or_hop_limit;
      }
      if (ops.GetReceivePacketInfo()) {
        cm->has_ip_packet_info = true;
        cm->packet_info = info;
      }
      break;
    case 0x86dd:
      if (ops.GetReceiveTClass()) {
        cm->has_tclass = true;
        cm->tclass = tos_or_tclass;
      }
      if (ops.GetReceiveHopLimit()) {
        cm->has_hop_limit = true;
        cm->hop_limit = ttl_or_hop_limit;
      }
      if (ops.GetIPv6ReceivePacketInfo()) {
        cm->has_ipv6_packet_info = true;
        cm->ipv6_packet_info = IPv6PacketInfo{info.destination_addr, info.nic};
      }
      break;
    default:
      Fatal("unrecognized network protocol = %d", static_cast<int>(net_proto));
  }
}

}  // namespace pkg::tcpip::transport::internal::network
