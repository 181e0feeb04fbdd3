/*
 * Implements ping sockets: endpoints that send ICMP echo requests and receive the replies that
 * carry their identifier. The identifier plays the part of a port, so binding or connecting
 * registers it with the stack as LocalPort, and ParsePorts reads it out of an arriving message.
 * Write checks the caller's message, stamps the identifier and checksum and sends it through net_;
 * HandlePacket queues replies, which Read takes off in order. mu_ guards the state and the
 * identifier, rcv_mu_ guards the receive queue, and where both are held mu_ is taken first.
 */
#include "pkg/tcpip/transport/icmp/endpoint.h"

#include <utility>
#include <vector>

#include "pkg/buffer/buffer.h"
#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/icmp.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/transport/internal/network/route_ops.h"
#include "pkg/tcpip/transport/raw/endpoint.h"

namespace pkg::tcpip::transport::icmp {

namespace {

constexpr NetworkProtocolNumber kIPv4 = 0x0800;
constexpr NetworkProtocolNumber kIPv6 = 0x86dd;
// Closing raises all of these together, so that waiters for reading, writing, errors or hang-up
// wake alike.
constexpr waiter::EventMask kCloseEvents =
    waiter::EventHUp | waiter::EventErr | waiter::ReadableMask | waiter::WritableMask;

// The length picks the family before its test runs, so an empty address is never multicast.
bool IsMulticast(const Address& a) {
  return (a.Len() == 4 && header::IsV4MulticastAddress(a)) ||
         (a.Len() == 16 && header::IsV6MulticastAddress(a));
}

}  // namespace

// The endpoint must be owned by a shared_ptr, because registering and unregistering call
// shared_from_this.
std::shared_ptr<endpoint> newEndpoint(stack::Stack* s, NetworkProtocolNumber net,
                                      TransportProtocolNumber trans, waiter::Queue* wq) {
  return std::make_shared<endpoint>(s, net, trans, wq);
}

endpoint::endpoint(stack::Stack* s, NetworkProtocolNumber net, TransportProtocolNumber trans,
                   waiter::Queue* wq)
    : stack_(s), transProto_(trans), waiterQueue_(wq), unique_id_(s->UniqueID()) {
  ops_.InitHandler(this, s, GetStackSendBufferLimits, GetStackReceiveBufferLimits);
  // These sizes are fallbacks: further down, the stack's defaults replace them only if the stack
  // answers the option query without an error.
  ops_.SetSendBufferSize(kInitialBufferSize, false);
  ops_.SetReceiveBufferSize(kInitialBufferSize, false);
  net_.Init(s, net, trans, &ops_, wq);
  SendBufferSizeOption sb;
  if (!s->Option(sb)) ops_.SetSendBufferSize(sb.default_size, false);
  ReceiveBufferSizeOption rb;
  if (!s->Option(rb)) ops_.SetReceiveBufferSize(rb.default_size, false);
}

// The queue owns one reference to each packet in it, which has to be dropped here for any that
// neither Read nor Close took off.
endpoint::~endpoint() {
  sync::MutexLock l(&rcv_mu_);
  for (icmpPacket& p : rcvList_) p.data->DecRef();
  rcvList_.clear();
}

// ICMPv4 and ICMPv6 number their echo replies differently, so the type byte means nothing without
// the protocol.
bool endpoint::isEchoReply(uint8_t type) const {
  return transProto_ == ProtocolNumber4 ? type == header::ICMPv4EchoReply
                                        : type == header::ICMPv6EchoReply;
}

uint16_t endpoint::IdentForTesting() {
  sync::ReaderLock l(&mu_);
  return ident_;
}

// A non-zero id.LocalPort is registered as it stands or fails; zero asks for a free identifier.
// The result is the identifier that now holds the registration, and the caller has to store it.
ErrorOr<uint16_t> endpoint::registerWithStack(NetworkProtocolNumber proto,
                                              stack::TransportEndpointID id) {
  const NICID dev = ops_.GetBindToDevice();
  if (id.LocalPort != 0) {
    Error e = stack_->RegisterTransportEndpoint({proto}, transProto_, id, shared_from_this(),
                                                ports::Flags{}, dev);
    if (e) return e;
    return id.LocalPort;
  }
  // A free identifier: random start in the ephemeral range, then the next ones; the
  // registration itself is the test.
  ports::PortTester tester = [&](uint16_t candidate) -> ErrorOr<bool> {
    // id is this method's own copy, so trying candidates does not change the caller's id.
    id.LocalPort = candidate;
    Error e = stack_->RegisterTransportEndpoint({proto}, transProto_, id, shared_from_this(),
                                                ports::Flags{}, dev);
    // Only an identifier already in use counts as "try another"; other errors are passed on as
    // errors, since a different number would not cure them.
    if (e == ErrPortInUse) return false;
    if (e) return e;
    return true;
  };
  // The shift clears the top bit, which keeps the value non-negative as an int64_t.
  auto rng = [] { return static_cast<int64_t>(sync::Rand64() >> 1); };
  return stack_->PortManager().PickEphemeralPort(rng, tester);
}

Error endpoint::Bind(const FullAddress& addr) {
  // A ping socket sends from and is found by a unicast address only.
  const NetworkProtocolNumber proto = addr.addr.Len() == 4 ? kIPv4 : net_.NetProto();
  if (addr.addr.Len() != 0 && (addr.addr == header::IPv4Broadcast() || IsMulticast(addr.addr) ||
                               network::IsSubnetBroadcast(stack_, addr.nic, proto, addr.addr))) {
    return ErrBadLocalAddress;
  }
  sync::MutexLock l(&mu_);
  return bindLocked(addr);
}

// The caller holds mu_ for writing. Besides Bind, Write comes here with an empty address to bind
// an unbound endpoint on its first send.
Error endpoint::bindLocked(const FullAddress& addr) {
  if (net_.State() != DatagramEndpointState::kInitial) return ErrInvalidEndpointState;
  // The steps run within the calls, under mu_.
  Error err = net_.BindAndThen(
      addr, [&](NetworkProtocolNumber proto, const Address& bound) TAMS_REQUIRES(mu_) {
        stack::TransportEndpointID id;
        id.LocalPort = addr.port;
        id.LocalAddress = bound;
        ErrorOr<uint16_t> ident = registerWithStack(proto, id);
        if (!ident) return ident.error();
        // The identifier and protocol are stored only once the registration holds, because Connect
        // and Close need exactly these values to remove it.
        ident_ = *ident;
        regProto_ = proto;
        return kNoError;
      });
  if (err) return err;
  // The stack can deliver packets as soon as the registration exists; HandlePacket drops them
  // until this flag is set.
  sync::MutexLock rl(&rcv_mu_);
  rcvReady_ = true;
  return kNoError;
}

Error endpoint::Connect(const FullAddress& addr) {
  sync::MutexLock l(&mu_);
  // The state is read before the call, to tell whether an earlier registration exists that the
  // steps below must remove.
  const bool registered = net_.State() == DatagramEndpointState::kBound ||
                          net_.State() == DatagramEndpointState::kConnected;
  Error err = net_.ConnectAndThen(
      addr, [&](NetworkProtocolNumber proto, const stack::TransportEndpointID& prev,
                const stack::TransportEndpointID& next_in) TAMS_REQUIRES(mu_) {
        stack::TransportEndpointID next = next_in;
        // An endpoint already bound keeps its identifier: one bound to 7 registers 7 again under
        // the connected addresses. If registering fails, the earlier registration is still in
        // place.
        next.LocalPort = ident_;
        ErrorOr<uint16_t> ident = registerWithStack(proto, next);
        if (!ident) return ident.error();
        if (registered) {
          // Registered exactly once: the earlier registration goes now that the new one holds.
          stack::TransportEndpointID old = prev;
          // The old id has to be built from ident_ and regProto_ before they are overwritten
          // below, or the wrong entry would be removed.
          old.LocalPort = ident_;
          stack_->UnregisterTransportEndpoint({regProto_}, transProto_, old, shared_from_this(),
                                              ports::Flags{}, ops_.GetBindToDevice());
        }
        ident_ = *ident;
        regProto_ = proto;
        return kNoError;
      });
  if (err) return err;
  sync::MutexLock rl(&rcv_mu_);
  rcvReady_ = true;
  return kNoError;
}

Error endpoint::Shutdown(ShutdownFlags flags) {
  sync::MutexLock l(&mu_);
  const DatagramEndpointState st = net_.State();
  if (st == DatagramEndpointState::kInitial || st == DatagramEndpointState::kClosed) {
    return ErrNotConnected;
  }
  // An error from the write half returns at once and leaves the read half open.
  if (flags & ShutdownWrite) {
    if (Error e = net_.Shutdown()) return e;
  }
  if (flags & ShutdownRead) {
    bool was;
    {
      sync::MutexLock rl(&rcv_mu_);
      // Only the call that closes the read half notifies, and it does so after releasing rcv_mu_,
      // which Readiness also takes. Packets already queued stay readable; Read reports the end
      // once they are gone.
      was = rcvClosed_;
      rcvClosed_ = true;
    }
    if (!was) waiterQueue_->Notify(waiter::ReadableMask);
  }
  return kNoError;
}

// A second call finds the closed state and returns without unregistering or notifying again.
void endpoint::Close() {
  mu_.Lock();
  const DatagramEndpointState st = net_.State();
  if (st == DatagramEndpointState::kClosed) {
    mu_.Unlock();
    return;
  }
  if (st == DatagramEndpointState::kBound || st == DatagramEndpointState::kConnected) {
    // The id is taken while net_ is still open, and ident_ goes into LocalPort so that it matches
    // the id that was registered.
    stack::TransportEndpointID id = net_.Info().ID;
    id.LocalPort = ident_;
    stack_->UnregisterTransportEndpoint({regProto_}, transProto_, id, shared_from_this(),
                                        ports::Flags{}, ops_.GetBindToDevice());
  }
  (void)net_.Shutdown();
  net_.Close();
  // The queue is swapped out under rcv_mu_ and its references are dropped afterwards, which keeps
  // that lock short. The byte count is zeroed with it, as the two must agree.
  std::deque<icmpPacket> drained;
  {
    sync::MutexLock rl(&rcv_mu_);
    rcvClosed_ = true;
    rcvBufSize_ = 0;
    drained.swap(rcvList_);
  }
  for (icmpPacket& p : drained) p.data->DecRef();
  mu_.Unlock();
  // Waiters are told after mu_ is released, so a callback may call methods of this endpoint that
  // lock it.
  waiterQueue_->Notify(kCloseEvents);
}

ErrorOr<FullAddress> endpoint::GetLocalAddress() {
  sync::ReaderLock l(&mu_);
  FullAddress a = net_.GetLocalAddress();
  a.port = ident_;
  return a;
}

ErrorOr<FullAddress> endpoint::GetRemoteAddress() {
  sync::ReaderLock l(&mu_);
  auto [a, connected] = net_.GetRemoteAddress();
  if (!connected) return std::unexpected(ErrNotConnected);
  return a;
}

// The lock is exclusive because this writes info_holder_. The pointer leads into the endpoint, so
// it must not outlive it, and the next call overwrites what it shows.
EndpointInfo* endpoint::Info() {
  sync::MutexLock l(&mu_);
  info_holder_.info = net_.Info();
  info_holder_.info.ID.LocalPort = ident_;
  return &info_holder_;
}

ErrorOr<int> endpoint::GetSockOptInt(SockOptInt opt) {
  // This gives the size of the next message and not of the whole queue: with messages of 20 and 64
  // bytes waiting it is 20, and with none it is 0.
  if (opt == network::kReceiveQueueSizeOption) {
    sync::MutexLock l(&rcv_mu_);
    if (rcvList_.empty()) return 0;
    return rcvList_.front().data->Data().Size();
  }
  return net_.GetSockOptInt(opt);
}

waiter::EventMask endpoint::Readiness(waiter::EventMask mask) {
  waiter::EventMask result = 0;
  if (net_.HasSendSpace()) result |= mask & waiter::WritableMask;
  if (mask & waiter::ReadableMask) {
    sync::MutexLock l(&rcv_mu_);
    // A closed read half counts as readable so that a waiting reader wakes and learns of the end
    // from Read.
    if (!rcvList_.empty() || rcvClosed_) result |= waiter::ReadableMask;
  }
  return result;
}

ErrorOr<ReadResult> endpoint::Read(io::Writer& dst, const ReadOptions& opts) {
  icmpPacket p;
  {
    sync::MutexLock l(&rcv_mu_);
    if (rcvList_.empty()) {
      // Since the queue is tested first, a closed endpoint still hands out its remaining messages
      // before it reports the end.
      return std::unexpected(rcvClosed_ ? ErrClosedForReceive : ErrWouldBlock);
    }
    p = rcvList_.front();
    // A peek takes a reference of its own and leaves the packet queued; a plain read takes over
    // the queue's reference. Either way p holds exactly one, dropped after the copy.
    if (opts.peek) {
      p.data->IncRef();
    } else {
      rcvList_.pop_front();
      rcvBufSize_ -= p.data->Data().Size();
    }
  }
  ReadResult res;
  ReceivableControlMessages& cm = res.control_messages;
  cm.has_timestamp = true;
  cm.timestamp = p.receivedAt;
  network::AddIPControlMessages(ops_, net_.NetProto(), p.tosOrTClass, p.ttlOrHopLimit, p.packetInfo,
                                &cm);
  res.total = p.data->Data().Size();
  if (opts.need_remote_addr) res.remote_addr = p.senderAddress;
  io::IoResult w = p.data->Data().ReadTo(dst, true);
  p.data->DecRef();
  // Failing to store a single byte of a non-empty message is an error, while a partial copy
  // succeeds: 100 bytes into room for 60 gives count 60 and total 100.
  if (w.n == 0 && w.err != io::IoError::kNone && res.total > 0) {
    return std::unexpected(ErrBadBuffer);
  }
  res.count = static_cast<int>(w.n);
  return res;
}

ErrorOr<int64_t> endpoint::Write(Payloader& p, const WriteOptions& opts) {
  mu_.RLock();
  // The loop ends with mu_ held for reading and the state either bound with a destination or
  // connected. An unbound endpoint is bound first and then examined again.
  for (bool settled = false; !settled;) {
    switch (net_.State()) {
      case DatagramEndpointState::kInitial: {
        mu_.RUnlock();
        mu_.Lock();
        Error e;
        // The read lock had to be given up to get the write lock, and another thread may have
        // bound the endpoint in between, so the state is tested again. Downgrading then leaves no
        // such gap.
        if (net_.State() == DatagramEndpointState::kInitial) e = bindLocked(FullAddress{});
        mu_.DowngradeLock();
        if (e) {
          mu_.RUnlock();
          return std::unexpected(e);
        }
        break;
      }
      case DatagramEndpointState::kBound:
        if (opts.to == nullptr) {
          mu_.RUnlock();
          return std::unexpected(ErrDestinationRequired);
        }
        settled = true;
        break;
      case DatagramEndpointState::kConnected:
        settled = true;
        break;
      case DatagramEndpointState::kClosed:
        mu_.RUnlock();
        return std::unexpected(ErrInvalidEndpointState);
    }
  }
  // The route context and identifier are taken under the same lock, so they belong together; the
  // copying and sending below run without it.
  auto ctx = net_.AcquireContextForWrite(opts);
  const uint16_t ident = ident_;
  mu_.RUnlock();
  if (!ctx) return std::unexpected(ctx.error());

  const int64_t len = p.Len();
  if (len > kMaxPayloadSize) return std::unexpected(ErrMessageTooLong);
  std::vector<uint8_t> msg(static_cast<size_t>(len));
  size_t got = 0;
  // The payloader may deliver fewer bytes than asked for, so reading goes on until msg is full. A
  // read of nothing ends the loop and cannot make it spin.
  while (got < msg.size()) {
    io::IoResult r = p.Read(std::span<uint8_t>(msg).subspan(got));
    got += r.n;
    if (r.err != io::IoError::kNone || r.n == 0) break;
  }
  if (got != msg.size()) return std::unexpected(ErrBadBuffer);
  if (msg.size() < static_cast<size_t>(kHeaderSize))
    return std::unexpected(ErrInvalidEndpointState);
  const uint8_t want_type =
      transProto_ == ProtocolNumber4 ? header::ICMPv4Echo : header::ICMPv6EchoRequest;
  // Only an echo request with code 0 may be sent; a message starting with the type of an echo
  // reply is refused.
  if (msg[0] != want_type || msg[1] != 0) return std::unexpected(ErrInvalidEndpointState);

  const network::WritePacketInfo info = ctx->PacketInfo();
  // The header goes into the packet's own header space and only the rest becomes payload, so the
  // identifier and checksum can be changed without touching the payload.
  std::span<const uint8_t> rest = std::span<const uint8_t>(msg).subspan(kHeaderSize);
  stack::PacketBuffer* pkt = ctx->TryNewPacketBuffer(kHeaderSize + info.MaxHeaderLength,
                                                     buffer::Buffer::MakeWithData(rest));
  if (pkt == nullptr) return std::unexpected(ErrWouldBlock);
  std::span<uint8_t> hdr = pkt->TransportHeader().Push(kHeaderSize);
  std::copy_n(msg.begin(), kHeaderSize, hdr.begin());
  pkt->TransportProtocolNumber = transProto_;
  // The payload is summed once and the header sum is added to it. The checksum field must be zero
  // while summing, because the caller's own value would otherwise be counted.
  const uint16_t rest_sum = checksum::Checksum(rest, 0);
  if (transProto_ == ProtocolNumber4) {
    header::ICMPv4 h(hdr);
    h.SetIdent(ident);
    h.SetChecksum(0);
    h.SetChecksum(static_cast<uint16_t>(~header::ICMPv4Checksum(h, rest_sum)));
  } else {
    header::ICMPv6 h(hdr);
    // The caller's identifier is replaced by the registered one, so that the reply comes back to
    // this endpoint. The ICMPv6 checksum also covers the two addresses and the length.
    h.SetIdent(ident);
    h.SetChecksum(0);
    h.SetChecksum(static_cast<uint16_t>(~header::ICMPv6Checksum(
        h, info.LocalAddress, info.RemoteAddress, rest_sum, static_cast<uint16_t>(rest.size()))));
  }
  Error err = ctx->WritePacket(pkt, false);
  pkt->DecRef();
  if (err) return std::unexpected(err);
  return len;
}

void endpoint::HandlePacket(const stack::TransportEndpointID& id, stack::PacketBuffer* pkt) {
  // msg holds its own hold on the data, so each early return must release it; otherwise it is
  // moved into the queued packet.
  buffer::Buffer msg = pkt->BufferSince(pkt->TransportHeader());
  uint8_t type = 0xff;
  if (msg.Size() < kHeaderSize || !msg.ReadAt(std::span<uint8_t>(&type, 1), 0).n ||
      !isEchoReply(type)) {
    msg.Release();
    return;
  }
  auto nh = pkt->NetworkHeader().Slice();
  const bool v4 = pkt->NetworkProtocolNumber == kIPv4;
  // The fixed header sizes are checked first because the TTL is read from byte 8 of an IPv4 header
  // and the hop limit from byte 7 of an IPv6 one.
  if (nh.size() < (v4 ? 20u : 40u)) {
    msg.Release();
    return;
  }
  header::Network net = v4 ? header::Network::OfIPv4(nh) : header::Network::OfIPv6(nh);
  bool was_empty;
  {
    sync::MutexLock l(&rcv_mu_);
    // The limit is tested before the new message is added, so the last one may pass it: with a
    // limit of 100 and 90 bytes queued, 50 more are accepted and the next is dropped.
    if (!rcvReady_ || rcvClosed_ || frozen_ || rcvBufSize_ >= ops_.GetReceiveBufferSize()) {
      msg.Release();
      return;
    }
    icmpPacket p;
    p.senderAddress = FullAddress{pkt->NICID, id.RemoteAddress, 0, {}};
    p.packetInfo = IPPacketInfo{pkt->NICID, net.DestinationAddress(), net.DestinationAddress()};
    p.data = stack::NewPacketBuffer({.Payload = std::move(msg)});
    p.receivedAt = stack_->GetClock()->Now();
    p.tosOrTClass = net.TOS().first;
    p.ttlOrHopLimit = v4 ? nh[8] : nh[7];
    // A queued message has at least kHeaderSize bytes, so a byte count of zero means an empty
    // queue. Readers are notified only on that change, after the lock is released.
    was_empty = rcvBufSize_ == 0;
    rcvBufSize_ += p.data->Data().Size();
    rcvList_.push_back(p);
  }
  if (was_empty) waiterQueue_->Notify(waiter::ReadableMask);
}

// ---- protocol -----------------------------------------------------------------------------

std::shared_ptr<stack::TransportProtocol> NewProtocol4(stack::Stack* s) {
  return std::make_shared<protocol>(s, ProtocolNumber4);
}

std::shared_ptr<stack::TransportProtocol> NewProtocol6(stack::Stack* s) {
  return std::make_shared<protocol>(s, ProtocolNumber6);
}

stack::TransportProtocol::Ports protocol::ParsePorts(std::span<const uint8_t> hdr) const {
  Ports p;
  // The identifier is in bytes 4 and 5, high byte first: 0x12 0x34 gives 0x1234. As the
  // destination port it matches the LocalPort that endpoints register; a shorter header leaves the
  // ports at their defaults.
  if (hdr.size() >= 6) p.dst = static_cast<uint16_t>(hdr[4] << 8 | hdr[5]);
  return p;
}

ErrorOr<std::shared_ptr<tcpip::Endpoint>> protocol::NewEndpoint(NetworkProtocolNumber net,
                                                                waiter::Queue* wq) {
  // Each protocol object serves one network protocol, so ICMPv4 over IPv6, or the reverse, is
  // refused here.
  if (net != netProto()) return std::unexpected(ErrUnknownProtocol);
  return newEndpoint(stack_, net, number_, wq);
}

ErrorOr<std::shared_ptr<tcpip::Endpoint>> protocol::NewRawEndpoint(NetworkProtocolNumber net,
                                                                   waiter::Queue* wq) {
  if (net != netProto()) return std::unexpected(ErrUnknownProtocol);
  auto ep = raw::newEndpoint(stack_, net, number_, wq, true);
  if (!ep) return std::unexpected(ep.error());
  return *ep;
}

}  // namespace pkg::tcpip::transport::icmp
