/*
 * Implements a UDP socket on top of net_, which keeps the addresses and the state (initial, bound,
 * connected, closed), while this class adds ports, the registration with the stack and the receive
 * queue. Bind, Connect and Disconnect go through registerWithStack; HandlePacket then queues
 * arriving datagrams for Read, and Write builds the UDP header and sends through a context taken
 * from net_. mu_ covers ports and registration, rcv_mu_ the queue, and last_error_mu_ the pending
 * error; where mu_ and rcv_mu_ are both held, mu_ is taken first. A first Write on an unbound
 * endpoint binds it.
 */
#include "pkg/tcpip/transport/udp/endpoint.h"

#include <utility>

#include "pkg/buffer/buffer.h"
#include "pkg/fatal/fatal.h"
#include "pkg/sync/mutex.h"
#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/checksum.h"
#include "pkg/tcpip/header/udp.h"
#include "pkg/tcpip/transport/internal/network/route_ops.h"

namespace pkg::tcpip::transport::udp {

namespace {

constexpr NetworkProtocolNumber kIPv4 = 0x0800;
constexpr NetworkProtocolNumber kIPv6 = 0x86dd;
// The events Close reports, wide enough that readers, writers and those waiting for errors or a
// hang-up all wake.
constexpr waiter::EventMask kCloseEvents =
    waiter::EventHUp | waiter::EventErr | waiter::ReadableMask | waiter::WritableMask;

}  // namespace

// The endpoint has to live in a shared_ptr, because registering it calls shared_from_this().
std::shared_ptr<endpoint> newEndpoint(stack::Stack* s, NetworkProtocolNumber net_proto,
                                      waiter::Queue* wq) {
  return std::make_shared<endpoint>(s, net_proto, wq);
}

// With a null wq the endpoint makes its own queue. waiter_queue_ reads owned_queue_, so
// owned_queue_ must be declared earlier in the class, as members are initialised in declaration
// order.
endpoint::endpoint(stack::Stack* s, NetworkProtocolNumber net_proto, waiter::Queue* wq)
    : stack_(s),
      owned_queue_(wq == nullptr ? std::make_unique<waiter::Queue>() : nullptr),
      waiter_queue_(wq != nullptr ? wq : owned_queue_.get()),
      unique_id_(s->UniqueID()) {
  ops_.InitHandler(this, s, GetStackSendBufferLimits, GetStackReceiveBufferLimits);
  ops_.SetMulticastLoop(true);
  // These sizes stay only if the stack gives no default; the option lookups below replace them
  // when they succeed.
  ops_.SetSendBufferSize(kInitialBufferSize, false);
  ops_.SetReceiveBufferSize(kInitialBufferSize, false);
  net_.Init(s, net_proto, ProtocolNumber, &ops_, waiter_queue_);
  SendBufferSizeOption sb;
  if (!s->Option(sb)) ops_.SetSendBufferSize(sb.default_size, false);
  ReceiveBufferSizeOption rb;
  if (!s->Option(rb)) ops_.SetReceiveBufferSize(rb.default_size, false);
}

endpoint::~endpoint() {
  // A closed endpoint has drained its queue already; one that was never closed (its creator
  // dropped it) must still give its packets back.
  sync::MutexLock l(&rcv_mu_);
  for (udpPacket& p : rcvList_) p.pkt->DecRef();
  rcvList_.clear();
}

ports::RandomSource endpoint::rng() const {
  // Dropping one bit keeps the value within the positive range of int64_t.
  return [] { return static_cast<int64_t>(sync::Rand64() >> 1); };
}

// Registers `id` and returns it with its port filled in, along with the device it was registered
// on. Failure is reported through `err`, and the returned pair must not be used then. The caller
// stores port, device and protocols itself after a success, so a failed call leaves those of the
// earlier registration in place.
std::pair<stack::TransportEndpointID, NICID> endpoint::registerWithStack(
    const std::vector<NetworkProtocolNumber>& protos, stack::TransportEndpointID id, Error* err) {
  const NICID bind_to_device = ops_.GetBindToDevice();
  bool reserved_here = false;
  // A nonzero localPort_ means the endpoint already holds a port, so registering again from
  // Connect or Disconnect reserves nothing.
  if (localPort_ == 0) {
    // An id.LocalPort of 0 asks for a port to be picked. r.Port is set to the granted one
    // afterwards, so that the release names the right port.
    ports::Reservation r{protos,     ProtocolNumber, id.LocalAddress, id.LocalPort,
                         portFlags_, bind_to_device, FullAddress{}};
    ErrorOr<uint16_t> port = stack_->PortManager().ReservePort(rng(), r, nullptr);
    if (!port) {
      *err = port.error();
      return {id, bind_to_device};
    }
    id.LocalPort = *port;
    r.Port = *port;
    reservation_ = r;
    reserved_here = true;
  }
  // boundPortFlags_ keeps the flags this registration is made with. portFlags_ may change while it
  // stands, and unregistering passes the recorded ones.
  const ports::Flags old_flags = boundPortFlags_;
  boundPortFlags_ = portFlags_;
  Error e = stack_->RegisterTransportEndpoint(protos, ProtocolNumber, id, shared_from_this(),
                                              boundPortFlags_, bind_to_device);
  if (e) {
    // Only a reservation made for this registration goes with it: a port the endpoint already
    // held stays reserved for the registration it keeps.
    if (reserved_here) {
      stack_->PortManager().ReleasePort(*reservation_);
      reservation_.reset();
      boundPortFlags_ = ports::Flags{};
    } else {
      boundPortFlags_ = old_flags;
    }
    *err = e;
    return {id, bind_to_device};
  }
  *err = kNoError;
  return {id, bind_to_device};
}

void endpoint::releaseReservationLocked() {
  // Clearing the reservation makes a second call do nothing, so a port is not given back twice.
  if (reservation_) {
    stack_->PortManager().ReleasePort(*reservation_);
    reservation_.reset();
  }
}

Error endpoint::Bind(const FullAddress& addr) {
  sync::MutexLock l(&mu_);
  return bindLocked(addr);
}

// Needs mu_ held as writer. The callback registers the address net_ settled on and stores the new
// port, device and protocols only after that succeeded.
Error endpoint::bindLocked(const FullAddress& addr) {
  if (net_.State() != DatagramEndpointState::kInitial) return ErrInvalidEndpointState;
  Error err = net_.BindAndThen(
      addr, [&](NetworkProtocolNumber proto, const Address& bound) TAMS_REQUIRES(mu_) {
        std::vector<NetworkProtocolNumber> protos{proto};
        // An IPv6 socket bound to no address serves IPv4 too, unless it is IPv6-only or the stack
        // has no IPv4, so the port is claimed for both.
        if (proto == kIPv6 && !ops_.GetV6Only() && bound.Len() == 0 &&
            stack_->NetworkProtocolInstance(kIPv4) != nullptr) {
          protos = {kIPv6, kIPv4};
        }
        stack::TransportEndpointID id;
        id.LocalPort = addr.port;
        id.LocalAddress = bound;
        Error e;
        auto [got, nic] = registerWithStack(protos, id, &e);
        if (e) return e;
        localPort_ = got.LocalPort;
        boundBindToDevice_ = nic;
        effectiveNetProtos_ = protos;
        return kNoError;
      });
  if (err) return err;
  // Opens the queue last: HandlePacket discards datagrams until rcvReady_ is set, so a failed bind
  // queues nothing.
  sync::MutexLock rl(&rcv_mu_);
  rcvReady_ = true;
  return kNoError;
}

Error endpoint::Connect(const FullAddress& addr) {
  sync::MutexLock l(&mu_);
  Error err = net_.ConnectAndThen(
      addr, [&](NetworkProtocolNumber proto, const stack::TransportEndpointID& prev,
                const stack::TransportEndpointID& next_in) TAMS_REQUIRES(mu_) {
        stack::TransportEndpointID next = next_in;
        // registerWithStack overwrites boundPortFlags_, but the old registration has to be removed
        // with the flags it was made with.
        const ports::Flags old_flags = boundPortFlags_;
        next.LocalPort = localPort_;
        next.RemotePort = addr.port;
        std::vector<NetworkProtocolNumber> protos{proto};
        if (proto == kIPv6 && !ops_.GetV6Only() &&
            stack_->NetworkProtocolInstance(kIPv4) != nullptr) {
          protos = {kIPv4, kIPv6};
        }
        Error e;
        // The new registration goes in before the old one comes out, so a failure here returns
        // with the old one still standing.
        auto [got, nic] = registerWithStack(protos, next, &e);
        if (e) return e;
        // A localPort_ of 0 means there is no earlier registration to remove; the port was then
        // picked by the call above.
        if (localPort_ != 0) {
          stack::TransportEndpointID old = prev;
          old.LocalPort = localPort_;
          old.RemotePort = remotePort_;
          stack_->UnregisterTransportEndpoint(effectiveNetProtos_, ProtocolNumber, old,
                                              shared_from_this(), old_flags, boundBindToDevice_);
        }
        localPort_ = got.LocalPort;
        remotePort_ = got.RemotePort;
        boundBindToDevice_ = nic;
        effectiveNetProtos_ = protos;
        return kNoError;
      });
  if (err) return err;
  sync::MutexLock rl(&rcv_mu_);
  rcvReady_ = true;
  return kNoError;
}

Error endpoint::Disconnect() {
  sync::MutexLock l(&mu_);
  // Disconnecting an endpoint that is not connected succeeds and changes nothing.
  if (net_.State() != DatagramEndpointState::kConnected) return kNoError;
  const stack::TransportEndpointInfo info = net_.Info();
  stack::TransportEndpointID cur = info.ID;
  cur.LocalPort = localPort_;
  cur.RemotePort = remotePort_;
  // The connected registration is removed further down, after boundPortFlags_ has been
  // overwritten, so its values are copied first.
  const NICID old_device = boundBindToDevice_;
  const ports::Flags old_flags = boundPortFlags_;
  stack::TransportEndpointID new_id;
  NICID new_device = 0;
  // A bound endpoint is registered again by local address and port alone, which lets it hear from
  // peers other than the last one. One that was not bound gives its port back, and new_id keeps
  // port 0, so a later Bind or Connect reserves afresh.
  if (net_.WasBound()) {
    stack::TransportEndpointID id;
    id.LocalPort = localPort_;
    id.LocalAddress = info.BindAddr;
    Error e;
    auto [got, nic] = registerWithStack(effectiveNetProtos_, id, &e);
    // Nothing has been removed yet, so the endpoint simply stays connected.
    if (e) return e;
    new_id = got;
    new_device = nic;
  } else {
    releaseReservationLocked();
    boundPortFlags_ = ports::Flags{};
  }
  stack_->UnregisterTransportEndpoint(effectiveNetProtos_, ProtocolNumber, cur, shared_from_this(),
                                      old_flags, old_device);
  boundBindToDevice_ = new_device;
  localPort_ = new_id.LocalPort;
  remotePort_ = 0;
  net_.Disconnect();
  return kNoError;
}

Error endpoint::Shutdown(ShutdownFlags flags) {
  sync::MutexLock l(&mu_);
  const DatagramEndpointState st = net_.State();
  if (st == DatagramEndpointState::kInitial || st == DatagramEndpointState::kClosed) {
    return ErrNotConnected;
  }
  if (flags & ShutdownWrite) {
    if (Error e = net_.Shutdown()) return e;
  }
  // Stops new datagrams, but those already queued stay readable: Read returns ErrClosedForReceive
  // only once the list is empty.
  if (flags & ShutdownRead) {
    readShutdown_ = true;
    bool was_closed;
    {
      sync::MutexLock rl(&rcv_mu_);
      was_closed = rcvClosed_;
      rcvClosed_ = true;
    }
    // Wakes waiting readers on the first shutdown only; a repeat finds rcvClosed_ already set.
    if (!was_closed) waiter_queue_->Notify(waiter::ReadableMask);
  }
  // A bound endpoint has no peer: the shutdown took effect, but the caller hears that it is not
  // connected, as a socket would say.
  return st == DatagramEndpointState::kBound ? ErrNotConnected : kNoError;
}

void endpoint::Close() {
  // Locked by hand rather than by scope, so that the Notify at the end runs with mu_ free and the
  // state already closed.
  mu_.Lock();
  const DatagramEndpointState st = net_.State();
  if (st == DatagramEndpointState::kClosed) {
    mu_.Unlock();
    return;
  }
  if (st == DatagramEndpointState::kBound || st == DatagramEndpointState::kConnected) {
    stack::TransportEndpointID id = net_.Info().ID;
    id.LocalPort = localPort_;
    id.RemotePort = remotePort_;
    stack_->UnregisterTransportEndpoint(effectiveNetProtos_, ProtocolNumber, id, shared_from_this(),
                                        boundPortFlags_, boundBindToDevice_);
    releaseReservationLocked();
    boundBindToDevice_ = 0;
    boundPortFlags_ = ports::Flags{};
  }
  // The list is swapped out under rcv_mu_ and its references are dropped afterwards. rcvClosed_ is
  // set in the same section, so HandlePacket cannot add a packet after the drain.
  std::deque<udpPacket> drained;
  {
    sync::MutexLock rl(&rcv_mu_);
    rcvClosed_ = true;
    rcvBufSize_ = 0;
    drained.swap(rcvList_);
  }
  for (udpPacket& p : drained) p.pkt->DecRef();
  (void)net_.Shutdown();
  net_.Close();
  readShutdown_ = true;
  mu_.Unlock();
  waiter_queue_->Notify(kCloseEvents);
}

ErrorOr<FullAddress> endpoint::GetLocalAddress() {
  sync::ReaderLock l(&mu_);
  FullAddress a = net_.GetLocalAddress();
  // Here and in the methods below, the ports kept by this class replace whatever net_ reports.
  a.port = localPort_;
  return a;
}

ErrorOr<FullAddress> endpoint::GetRemoteAddress() {
  sync::ReaderLock l(&mu_);
  auto [a, connected] = net_.GetRemoteAddress();
  if (!connected || remotePort_ == 0) return std::unexpected(ErrNotConnected);
  a.port = remotePort_;
  return a;
}

// Returns a pointer to one holder that the next call overwrites, which is why it takes the writer
// lock; TransportInfo returns a copy.
EndpointInfo* endpoint::Info() {
  sync::MutexLock l(&mu_);
  info_holder_.info = net_.Info();
  info_holder_.info.ID.LocalPort = localPort_;
  info_holder_.info.ID.RemotePort = remotePort_;
  return &info_holder_;
}

stack::TransportEndpointInfo endpoint::TransportInfo() {
  sync::ReaderLock l(&mu_);
  stack::TransportEndpointInfo i = net_.Info();
  i.ID.LocalPort = localPort_;
  i.ID.RemotePort = remotePort_;
  return i;
}

ErrorOr<int> endpoint::GetSockOptInt(SockOptInt opt) {
  // The size of the next datagram, not of the whole queue. An empty queue and a zero-length
  // datagram both give 0.
  if (opt == network::kReceiveQueueSizeOption) {
    sync::MutexLock l(&rcv_mu_);
    if (rcvList_.empty()) return 0;
    return rcvList_.front().pkt->Data().Size();
  }
  return net_.GetSockOptInt(opt);
}

Error endpoint::LastError() { return takeLastError(); }

// Reading the error clears it, so it is reported once, by whichever of LastError, Read or Write
// comes first.
Error endpoint::takeLastError() {
  sync::MutexLock l(&last_error_mu_);
  Error e = lastError_;
  lastError_ = kNoError;
  return e;
}

void endpoint::UpdateLastError(Error err) {
  sync::MutexLock l(&last_error_mu_);
  lastError_ = err;
}

// Affects the next registration; the current one keeps the flags in boundPortFlags_.
void endpoint::OnReuseAddressSet(bool v) {
  sync::MutexLock l(&mu_);
  portFlags_.MostRecent = v;
}

void endpoint::OnReusePortSet(bool v) {
  sync::MutexLock l(&mu_);
  portFlags_.LoadBalanced = v;
}

// A closed receive side counts as readable, so that a reader wakes and learns of it. EventErr is
// reported even if the mask does not ask for it.
waiter::EventMask endpoint::Readiness(waiter::EventMask mask) {
  waiter::EventMask result = 0;
  if (net_.HasSendSpace()) result |= mask & waiter::WritableMask;
  if (mask & waiter::ReadableMask) {
    sync::MutexLock l(&rcv_mu_);
    if (!rcvList_.empty() || rcvClosed_) result |= waiter::ReadableMask;
  }
  {
    sync::MutexLock l(&last_error_mu_);
    if (lastError_) result |= waiter::EventErr;
  }
  return result;
}

ErrorOr<ReadResult> endpoint::Read(io::Writer& dst, const ReadOptions& opts) {
  // A pending error goes before queued data, which stays for the next call.
  if (Error e = takeLastError()) return std::unexpected(e);
  udpPacket p;
  {
    sync::MutexLock l(&rcv_mu_);
    if (rcvList_.empty()) {
      return std::unexpected(rcvClosed_ ? ErrClosedForReceive : ErrWouldBlock);
    }
    p = rcvList_.front();
    if (opts.peek) {
      p.pkt->IncRef();  // the queue keeps its own
    } else {
      rcvList_.pop_front();
      // Takes off what HandlePacket added; both sizes are measured after the datagram was trimmed.
      rcvBufSize_ -= p.pkt->Data().Size();
    }
  }
  ReadResult res;
  ReceivableControlMessages& cm = res.control_messages;
  cm.has_timestamp = true;
  cm.timestamp = p.receivedAt;
  network::AddIPControlMessages(ops_, p.netProto, p.tosOrTClass, p.ttlOrHopLimit, p.packetInfo,
                                &cm);
  if (ops_.GetReceiveOriginalDstAddress()) {
    cm.has_original_dst_address = true;
    cm.original_dst_address = p.destinationAddress;
  }
  // total is the full datagram and count what dst took, so a dst that is too small shows as count
  // below total.
  res.total = p.pkt->Data().Size();
  if (opts.need_remote_addr) res.remote_addr = p.senderAddress;
  // Peek even when consuming: the packet's bytes may be shared with clones, and the record is
  // dropped right after anyway.
  io::IoResult w = p.pkt->Data().ReadTo(dst, true);
  p.pkt->DecRef();
  // A zero-length datagram also copies nothing; the test on total keeps it from being taken for a
  // bad buffer.
  if (w.n == 0 && w.err != io::IoError::kNone && res.total > 0) {
    return std::unexpected(ErrBadBuffer);
  }
  res.count = static_cast<int>(w.n);
  return res;
}

// Enter and leave with mu_ held as reader. In the initial state the lock is let go and retaken as
// writer, so a caller must not rely on anything it read before the call.
Error endpoint::prepareForWriteRLocked(const WriteOptions& opts) {
  for (;;) {
    switch (net_.State()) {
      case DatagramEndpointState::kInitial: {
        // Bind to any address with an ephemeral port, as a socket's first send does.
        mu_.RUnlock();
        mu_.Lock();
        Error e;
        // Another thread may have bound, connected or closed the endpoint while no lock was held,
        // so the state is read again, and the next pass acts on what it finds.
        if (net_.State() == DatagramEndpointState::kInitial) e = bindLocked(FullAddress{});
        // Goes from writer to reader without letting go, so no other writer can change the state
        // before the next pass reads it.
        mu_.DowngradeLock();
        if (e) return e;
        continue;
      }
      case DatagramEndpointState::kConnected:
        return kNoError;
      case DatagramEndpointState::kBound:
        return opts.to == nullptr ? ErrDestinationRequired : kNoError;
      case DatagramEndpointState::kClosed:
        return ErrInvalidEndpointState;
    }
    Fatal("unhandled state = %s", String(net_.State()).c_str());
  }
}

// Runs Write's checks without a payload. It may bind the endpoint, as Write does, but leaves a
// pending error in place.
Error endpoint::Preflight(const WriteOptions& opts) {
  mu_.RLock();
  Error e = prepareForWriteRLocked(opts);
  if (!e && opts.to != nullptr && opts.to->port == 0) e = ErrInvalidEndpointState;
  if (!e) {
    auto ctx = net_.AcquireContextForWrite(opts);
    if (!ctx) e = ctx.error();
  }
  mu_.RUnlock();
  return e;
}

ErrorOr<int64_t> endpoint::Write(Payloader& p, const WriteOptions& opts) {
  if (Error e = takeLastError()) return std::unexpected(e);
  mu_.RLock();
  if (Error e = prepareForWriteRLocked(opts)) {
    mu_.RUnlock();
    return std::unexpected(e);
  }
  FullAddress dst;
  if (opts.to != nullptr) {
    if (opts.to->port == 0) {
      mu_.RUnlock();
      return std::unexpected(ErrInvalidEndpointState);
    }
    dst = *opts.to;
  } else {
    // Without an explicit destination, only a connected endpoint has one to fall back on.
    auto [ra, connected] = net_.GetRemoteAddress();
    if (!connected) {
      mu_.RUnlock();
      return std::unexpected(ErrDestinationRequired);
    }
    dst = ra;
    dst.port = remotePort_;
  }
  auto ctx = net_.AcquireContextForWrite(opts);
  if (!ctx) {
    mu_.RUnlock();
    return std::unexpected(ctx.error());
  }
  const int64_t len = p.Len();
  if (len > kMaxPayloadSize) {
    if (ctx->PacketInfo().NetProto == kIPv6 && ops_.GetIPv6RecvError()) {
      ops_.QueueLocalErr(ErrMessageTooLong, net_.NetProto(), static_cast<uint32_t>(len), dst,
                         nullptr);
    }
    mu_.RUnlock();
    return std::unexpected(ErrMessageTooLong);
  }
  buffer::Buffer payload;
  io::IoResult r = payload.WriteFromReader(p, len);
  // A datagram goes out whole or not at all, so a short read fails even without an error, while
  // kEndOfData is fine once all of len has arrived.
  if (static_cast<int64_t>(r.n) != len ||
      (r.err != io::IoError::kNone && r.err != io::IoError::kEndOfData)) {
    payload.Release();
    mu_.RUnlock();
    return std::unexpected(ErrBadBuffer);
  }
  // Copied while the lock is held, because Connect or Disconnect may change the ports while the
  // packet is being built.
  const uint16_t local_port = localPort_;
  const uint16_t dst_port = dst.port;
  mu_.RUnlock();

  const network::WritePacketInfo info = ctx->PacketInfo();
  stack::PacketBuffer* pkt =
      ctx->TryNewPacketBuffer(kHeaderSize + info.MaxHeaderLength, std::move(payload));
  if (pkt == nullptr) return std::unexpected(ErrWouldBlock);

  // The UDP length covers header and payload, so 100 bytes give 108. The cast to 16 bits relies on
  // the kMaxPayloadSize check above.
  const uint16_t length = static_cast<uint16_t>(kHeaderSize + len);
  header::UDP udp(pkt->TransportHeader().Push(kHeaderSize));
  // The checksum field starts at 0, so that it adds nothing when the header is summed below.
  udp.Encode({local_port, dst_port, length, 0});
  pkt->TransportProtocolNumber = ProtocolNumber;
  // NoChecksum counts on IPv4 only, since UDP over IPv6 calls for a checksum.
  if (info.RequiresTXTransportChecksum && (!ops_.GetNoChecksum() || info.NetProto == kIPv6)) {
    uint16_t sum =
        header::PseudoHeaderChecksum(ProtocolNumber, info.LocalAddress, info.RemoteAddress, length);
    sum = checksum::Combine(sum, pkt->Data().Checksum());
    sum = udp.CalculateChecksum(sum);
    // 0 means "no checksum" on the wire: a complement of 0 is sent as 0xffff, its equal.
    uint16_t field = static_cast<uint16_t>(~sum);
    if (field == 0) field = 0xffff;
    udp.SetChecksum(field);
  } else if (info.NetProto == kIPv6) {
    // On IPv6 this is reached only when the route asks for no transport checksum, and the field
    // must not read as 0. IPv4 keeps the 0 from Encode.
    udp.SetChecksum(0xffff);
  }
  Error err = ctx->WritePacket(pkt, false);
  pkt->DecRef();
  ctx->Release();
  if (err) return std::unexpected(err);
  // Counts payload bytes only, without the headers.
  return len;
}

// Checks the header sizes first, because length and addresses are read out of those slices. False
// means the datagram is to be discarded; after true, the data holds no more than the UDP length
// allows.
bool TrimAndValidate(stack::PacketBuffer* pkt) {
  auto th = pkt->TransportHeader().Slice();
  if (th.size() < static_cast<size_t>(kHeaderSize)) return false;
  header::UDP hdr(th);
  auto nh = pkt->NetworkHeader().Slice();
  const bool v4 = pkt->NetworkProtocolNumber == kIPv4;
  if (nh.size() < (v4 ? 20u : 40u)) return false;
  header::Network net = v4 ? header::Network::OfIPv4(nh) : header::Network::OfIPv6(nh);
  const int data_size = pkt->Data().Size();
  const int wanted = static_cast<int>(hdr.Length()) - kHeaderSize;
  // Cuts bytes past the UDP length, such as padding: length 108 over 120 data bytes leaves 100. A
  // length below 8 or beyond the data is not trimmed and goes to UDPValid as it is. This has to
  // come before the checksum, which is taken over the remaining data.
  if (wanted >= 0 && wanted < data_size) pkt->Data().CapLength(wanted);
  auto valid = header::UDPValid(
      hdr, [pkt] { return pkt->Data().Checksum(); }, static_cast<size_t>(pkt->Data().Size()),
      pkt->NetworkProtocolNumber, net.SourceAddress(), net.DestinationAddress(),
      pkt->RXChecksumValidated);
  return valid.length_valid && valid.csum_valid;
}

void endpoint::HandlePacket(const stack::TransportEndpointID& id, stack::PacketBuffer* pkt) {
  if (!TrimAndValidate(pkt)) return;
  header::UDP hdr(pkt->TransportHeader().Slice());
  auto nh = pkt->NetworkHeader().Slice();
  const bool v4 = pkt->NetworkProtocolNumber == kIPv4;
  header::Network net = v4 ? header::Network::OfIPv4(nh) : header::Network::OfIPv6(nh);
  const Address dst = net.DestinationAddress();

  const int64_t payload = pkt->Data().Size();
  bool was_empty;
  {
    sync::MutexLock l(&rcv_mu_);
    if (!rcvReady_ || rcvClosed_) return;
    // The limit is tested before the datagram is added, so the last one may go over it: with a
    // limit of 1000 and 900 bytes queued, another 500 still get in.
    if (frozen_ || rcvBufSize_ >= ops_.GetReceiveBufferSize()) return;
    // Counts bytes, not datagrams. A queue holding only zero-length datagrams still counts as
    // empty, so the next arrival notifies again.
    was_empty = rcvBufSize_ == 0;
    udpPacket p;
    p.netProto = pkt->NetworkProtocolNumber;
    p.senderAddress = FullAddress{pkt->NICID, id.RemoteAddress, hdr.SourcePort(), {}};
    p.destinationAddress = FullAddress{pkt->NICID, id.LocalAddress, hdr.DestinationPort(), {}};
    p.packetInfo = IPPacketInfo{pkt->NICID, dst, dst};
    // The queue's own reference, given back by Read, Close or the destructor.
    p.pkt = pkt->IncRef();
    p.receivedAt = stack_->GetClock()->Now();
    p.tosOrTClass = net.TOS().first;
    // The TTL is byte 8 of an IPv4 header, the hop limit byte 7 of an IPv6 one.
    p.ttlOrHopLimit = v4 ? nh[8] : nh[7];
    rcvList_.push_back(p);
    rcvBufSize_ += payload;
  }
  // Readers are told only when the byte count leaves 0, and after rcv_mu_ is released.
  if (was_empty) waiter_queue_->Notify(waiter::ReadableMask);
}

void endpoint::HandleError(const stack::TransportError& err, stack::PacketBuffer* pkt) {
  if (err.Kind() != stack::TransportErrorKind::PortUnreachableErrorKind) return;
  // Without a fixed peer the report could concern any earlier destination, so only a connected
  // endpoint takes it.
  if (net_.State() != DatagramEndpointState::kConnected) return;
  // Stored before the Notify at the end, so a woken waiter finds EventErr in Readiness and the
  // error in its next Read or Write.
  UpdateLastError(ErrConnectionRefused);
  bool recv_err = false;
  switch (pkt->NetworkProtocolNumber) {
    case kIPv4:
      recv_err = ops_.GetIPv4RecvError();
      break;
    case kIPv6:
      recv_err = ops_.GetIPv6RecvError();
      break;
    default:
      Fatal("unhandled network protocol number = %d", static_cast<int>(pkt->NetworkProtocolNumber));
  }
  if (recv_err) {
    // The quoted datagram without its UDP header.
    buffer::View* v = pkt->Data().AsRange().ToView();
    // A quote too short to hold a UDP header is queued uncut.
    if (v != nullptr && v->Size() >= kHeaderSize) v->TrimFront(kHeaderSize);
    auto se = std::make_shared<SockError>();
    se->err = ErrConnectionRefused;
    se->cause = SockErrorCause{err.Code(), err.Info(), err.Origin(), err.Type()};
    se->payload = OwnedView(v);
    se->net_proto = pkt->NetworkProtocolNumber;
    {
      // Both addresses and both ports are read under one lock, so that they describe the same
      // connection.
      sync::ReaderLock l(&mu_);
      auto [ra, unused] = net_.GetRemoteAddress();
      (void)unused;
      FullAddress la = net_.GetLocalAddress();
      se->dst = FullAddress{pkt->NICID, ra.addr, remotePort_, {}};
      se->offender = FullAddress{pkt->NICID, la.addr, localPort_, {}};
      ops_.QueueErr(std::move(se));
    }
  }
  waiter_queue_->Notify(waiter::EventErr);
}

endpoint::Registration endpoint::RegistrationForTesting() {
  // One lock covers all the fields, so a test sees them as they stood at one moment.
  sync::ReaderLock l(&mu_);
  return Registration{localPort_,         remotePort_,     effectiveNetProtos_,
                      boundBindToDevice_, boundPortFlags_, reservation_.has_value()};
}

}  // namespace pkg::tcpip::transport::udp
