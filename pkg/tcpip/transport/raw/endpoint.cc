/*
 * Implements sockets for the packets of one IP transport protocol, on top of a datagram core
 * (`net_`) that holds the binding, connection and route state. Incoming packets pass
 * HandlePacket's checks on state, address, filter and checksum before a copy is queued for Read.
 * Write obtains a context from the core, copies the payload, fills in an IPv6 checksum if one is
 * configured and sends through that context. Only associated endpoints register with the stack and
 * receive. Close changes the core's state and the receive state under one hold of mu_, which
 * HandlePacket relies on.
 */
#include "pkg/tcpip/transport/raw/endpoint.h"

#include <utility>
#include <vector>

#include "pkg/buffer/buffer.h"
#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/checksum.h"
#include "pkg/tcpip/header/icmp.h"
#include "pkg/tcpip/transport/internal/network/route_ops.h"

namespace pkg::tcpip::transport::raw {

namespace {

constexpr NetworkProtocolNumber kIPv4 = 0x0800;
constexpr NetworkProtocolNumber kIPv6 = 0x86dd;
constexpr waiter::EventMask kCloseEvents =
    waiter::EventHUp | waiter::EventErr | waiter::ReadableMask | waiter::WritableMask;

}  // namespace

ErrorOr<std::shared_ptr<endpoint>> newEndpoint(stack::Stack* s, NetworkProtocolNumber net,
                                               TransportProtocolNumber trans, waiter::Queue* wq,
                                               bool associated) {
  auto ep = std::make_shared<endpoint>(s, net, trans, wq, associated);
  if (associated) {
    // Done after construction, since the stack is handed the shared pointer and may deliver from
    // then on. An unassociated endpoint is never registered, so Close must not unregister it
    // either.
    if (Error e = s->RegisterRawTransportEndpoint(net, trans, ep)) return std::unexpected(e);
  }
  return ep;
}

endpoint::endpoint(stack::Stack* s, NetworkProtocolNumber net, TransportProtocolNumber trans,
                   waiter::Queue* wq, bool associated)
    : stack_(s),
      transProto_(trans),
      waiterQueue_(associated ? wq : nullptr),
      associated_(associated) {
  // Fixed for ICMPv6: SetSockOptInt refuses to change it. For other pairs the offset starts at -1,
  // which means no checksum work.
  if (net == kIPv6 && trans == header::ICMPv6ProtocolNumber) ipv6ChecksumOffset_ = 2;
  ops_.InitHandler(this, s, GetStackSendBufferLimits, GetStackReceiveBufferLimits);
  ops_.SetMulticastLoop(true);
  ops_.SetHeaderIncluded(!associated);
  ops_.SetSendBufferSize(kInitialBufferSize, false);
  ops_.SetReceiveBufferSize(kInitialBufferSize, false);
  net_.Init(s, net, trans, &ops_, wq);
  SendBufferSizeOption sb;
  if (!s->Option(sb)) ops_.SetSendBufferSize(sb.default_size, false);
  ReceiveBufferSizeOption rb;
  if (!s->Option(rb)) ops_.SetReceiveBufferSize(rb.default_size, false);
  // Has to stay last, because the stack default applied just above would replace the 0.
  if (!associated) ops_.SetReceiveBufferSize(0, false);
}

endpoint::~endpoint() {
  sync::MutexLock l(&rcv_mu_);
  for (rawPacket& p : rcvList_) p.data->DecRef();
  rcvList_.clear();
}

// Both halves must exist in the stack: a known network protocol with an unknown transport protocol
// is not enough.
bool endpoint::ServesPair(NetworkProtocolNumber net) const {
  return stack_->NetworkProtocolInstance(net) != nullptr &&
         stack_->TransportProtocolInstance(transProto_) != nullptr;
}

void endpoint::Close() {
  sync::MutexLock l(&mu_);
  // A second Close, or an Abort after Close, ends here, so the endpoint is unregistered and its
  // waiters are notified once.
  if (net_.State() == DatagramEndpointState::kClosed) return;
  net_.Close();
  // An unassociated endpoint has no registration to undo and a null waiterQueue_, so it must not
  // reach the Notify below.
  if (!associated_) return;
  stack_->UnregisterRawTransportEndpoint(net_.NetProto(), transProto_, shared_from_this());
  std::deque<rawPacket> drained;
  {
    sync::MutexLock rl(&rcv_mu_);
    rcvClosed_ = true;
    rcvBufSize_ = 0;
    // Taken out under rcv_mu_ but released after it, so the lock is held only for the swap.
    drained.swap(rcvList_);
  }
  for (rawPacket& p : drained) p.data->DecRef();
  waiterQueue_->Notify(kCloseEvents);
}

Error endpoint::Connect(const FullAddress& addr) {
  // An IPv6 endpoint takes only 16-byte addresses, so a 4-byte IPv4 address or an empty one is
  // refused before the core sees it.
  if (net_.NetProto() == kIPv6 && addr.addr.Len() != 16) return ErrAddressFamilyNotSupported;
  return net_.ConnectAndThen(addr, [this](NetworkProtocolNumber, const stack::TransportEndpointID&,
                                          const stack::TransportEndpointID&) {
    if (associated_ && !ServesPair(net_.NetProto())) return ErrNotSupported;
    return kNoError;
  });
}

Error endpoint::Bind(const FullAddress& addr) {
  return net_.BindAndThen(addr, [this](NetworkProtocolNumber proto, const Address&) {
    // Tests the protocol the core passes in, whereas Connect tests the core's own NetProto.
    // Unassociated endpoints skip the check, having no registration with the demultiplexer.
    if (associated_ && !ServesPair(proto)) return ErrNotSupported;
    return kNoError;
  });
}

Error endpoint::Shutdown(ShutdownFlags) {
  return net_.State() == DatagramEndpointState::kConnected ? kNoError : ErrNotConnected;
}

ErrorOr<FullAddress> endpoint::GetLocalAddress() {
  FullAddress a = net_.GetLocalAddress();
  a.port = static_cast<uint16_t>(transProto_);
  return a;
}

EndpointInfo* endpoint::Info() {
  sync::MutexLock l(&mu_);
  info_holder_.info = net_.Info();
  return &info_holder_;
}

waiter::EventMask endpoint::Readiness(waiter::EventMask mask) {
  waiter::EventMask result = 0;
  if (net_.HasSendSpace()) result |= mask & waiter::WritableMask;
  if (mask & waiter::ReadableMask) {
    sync::MutexLock l(&rcv_mu_);
    // Closed counts as readable so that a waiting reader calls Read and learns of the close
    // through ErrClosedForReceive.
    if (!rcvList_.empty() || rcvClosed_) result |= waiter::ReadableMask;
  }
  return result;
}

Error endpoint::SetSockOpt(SettableSocketOption& opt) {
  if (dynamic_cast<SocketDetachFilterOption*>(&opt) != nullptr) return kNoError;
  if (auto* f = dynamic_cast<ICMPv6Filter*>(&opt)) {
    // The order decides the error: on an IPv4 endpoint the option is unknown, while on an IPv6
    // endpoint of another transport protocol it is known but invalid.
    if (net_.NetProto() != kIPv6) return ErrUnknownProtocolOption;
    if (transProto_ != header::ICMPv6ProtocolNumber) return ErrInvalidOptionValue;
    sync::MutexLock l(&mu_);
    icmpv6Filter_ = *f;
    return kNoError;
  }
  return net_.SetSockOpt(opt);
}

Error endpoint::GetSockOpt(GettableSocketOption& opt) {
  if (auto* f = dynamic_cast<ICMPv6Filter*>(&opt)) {
    if (net_.NetProto() != kIPv6) return ErrUnknownProtocolOption;
    if (transProto_ != header::ICMPv6ProtocolNumber) return ErrInvalidOptionValue;
    sync::ReaderLock l(&mu_);
    std::copy(std::begin(icmpv6Filter_.deny_type), std::end(icmpv6Filter_.deny_type),
              std::begin(f->deny_type));
    return kNoError;
  }
  return net_.GetSockOpt(opt);
}

Error endpoint::SetSockOptInt(SockOptInt opt, int v) {
  if (opt != network::kIPv6Checksum) return net_.SetSockOptInt(opt, v);
  if (net_.NetProto() != kIPv6) return ErrUnknownProtocolOption;
  // ICMPv6 always carries its checksum at offset 2.
  if (transProto_ == header::ICMPv6ProtocolNumber) return ErrInvalidOptionValue;
  // The offset must be even: 3 is refused, 0 and 4 are stored as given, and a negative value such
  // as -5 is stored as -1, which turns checksums off.
  if (v > 0 && v % 2 == 1) return ErrInvalidOptionValue;
  sync::MutexLock l(&mu_);
  ipv6ChecksumOffset_ = v < 0 ? -1 : v;
  return kNoError;
}

ErrorOr<int> endpoint::GetSockOptInt(SockOptInt opt) {
  if (opt == network::kReceiveQueueSizeOption) {
    sync::MutexLock l(&rcv_mu_);
    if (rcvList_.empty()) return 0;
    // The size of the next packet alone, not of the whole queue; an empty queue gives 0.
    return rcvList_.front().data->Data().Size();
  }
  if (opt == network::kIPv6Checksum) {
    if (net_.NetProto() != kIPv6) return std::unexpected(ErrUnknownProtocolOption);
    sync::ReaderLock l(&mu_);
    return ipv6ChecksumOffset_;
  }
  return net_.GetSockOptInt(opt);
}

ErrorOr<int64_t> endpoint::Write(Payloader& p, const WriteOptions& opts) {
  if (!associated_ && net_.NetProto() == kIPv6) return std::unexpected(ErrInvalidOptionValue);
  if (net_.NetProto() == kIPv6 && opts.to != nullptr && opts.to->addr.Len() != 16) {
    return std::unexpected(ErrInvalidOptionValue);
  }
  int offset;
  ErrorOr<network::WriteContext> ctx;
  {
    // Serialised with Close.
    sync::MutexLock l(&mu_);
    // The offset is copied under the same lock as the context is acquired, so the rest of the
    // write works on one fixed value without holding mu_, even if the option changes meanwhile.
    ctx = net_.AcquireContextForWrite(opts);
    offset = ipv6ChecksumOffset_;
  }
  if (!ctx) return std::unexpected(ctx.error());
  const int64_t len = p.Len();
  // Besides the route's MTU, the 65535 cap keeps the length within the 16 bits it is cast to for
  // the pseudo-header below.
  if (len > static_cast<int64_t>(ctx->MTU()) || len > kMaxPayloadSize) {
    return std::unexpected(ErrMessageTooLong);
  }
  std::vector<uint8_t> data(static_cast<size_t>(len));
  size_t got = 0;
  // A reader may deliver the payload in pieces. A read of 0 bytes without an error also ends the
  // loop, which would otherwise spin forever; the size comparison after it then decides whether
  // everything arrived.
  while (got < data.size()) {
    io::IoResult r = p.Read(std::span<uint8_t>(data).subspan(got));
    got += r.n;
    if (r.err != io::IoError::kNone) break;
    if (r.n == 0) break;
  }
  if (got != data.size()) return std::unexpected(ErrBadBuffer);

  const network::WritePacketInfo info = ctx->PacketInfo();
  if (info.NetProto == kIPv6 && offset >= 0) {
    // The two checksum bytes must lie inside the payload: offset 2 needs at least 4 bytes.
    if (data.size() < static_cast<size_t>(offset) + 2) {
      return std::unexpected(ErrInvalidOptionValue);
    }
    // The field is part of the bytes being summed, so whatever the user left there must be zeroed
    // first. The complement is stored high byte first: a sum of 0x1234 gives 0xedcb, written as ed
    // cb.
    data[offset] = 0;
    data[offset + 1] = 0;
    uint16_t sum = header::PseudoHeaderChecksum(transProto_, info.LocalAddress, info.RemoteAddress,
                                                static_cast<uint16_t>(data.size()));
    sum = checksum::Checksum(data, sum);
    const uint16_t field = static_cast<uint16_t>(~sum);
    data[offset] = static_cast<uint8_t>(field >> 8);
    data[offset + 1] = static_cast<uint8_t>(field);
  }
  stack::PacketBuffer* pkt =
      ctx->TryNewPacketBuffer(info.MaxHeaderLength, buffer::Buffer::MakeWithData(data));
  if (pkt == nullptr) return std::unexpected(ErrWouldBlock);
  pkt->TransportProtocolNumber = transProto_;
  Error err = ctx->WritePacket(pkt, ops_.GetHeaderIncluded());
  // Gives up this function's reference whether or not the write succeeded, hence its place before
  // the error check.
  pkt->DecRef();
  if (err) return std::unexpected(err);
  return len;
}

ErrorOr<ReadResult> endpoint::Read(io::Writer& dst, const ReadOptions& opts) {
  rawPacket p;
  {
    sync::MutexLock l(&rcv_mu_);
    if (rcvList_.empty()) {
      return std::unexpected(rcvClosed_ ? ErrClosedForReceive : ErrWouldBlock);
    }
    p = rcvList_.front();
    // Peeking leaves the packet and its byte count in the queue and takes a second reference,
    // which the DecRef after the copy gives back.
    if (opts.peek) {
      p.data->IncRef();
    } else {
      rcvList_.pop_front();
      rcvBufSize_ -= p.data->Data().Size();
    }
  }
  ReadResult res;
  ReceivableControlMessages& cm = res.control_messages;
  res.total = p.data->Data().Size();
  cm.has_timestamp = true;
  cm.timestamp = p.receivedAt;
  network::AddIPControlMessages(ops_, net_.NetProto(), p.tosOrTClass, p.ttlOrHopLimit, p.packetInfo,
                                &cm);
  if (opts.need_remote_addr) res.remote_addr = p.senderAddr;
  io::IoResult w = p.data->Data().ReadTo(dst, true);
  p.data->DecRef();
  // Fails only if nothing at all of a non-empty packet was copied. A partial copy succeeds, with
  // `count` below `total`.
  if (w.n == 0 && w.err != io::IoError::kNone && res.total > 0) {
    return std::unexpected(ErrBadBuffer);
  }
  res.count = static_cast<int>(w.n);
  return res;
}

void endpoint::HandlePacket(stack::PacketBuffer* pkt) {
  const NetworkProtocolNumber net_proto = net_.NetProto();
  auto nh = pkt->NetworkHeader().Slice();
  const bool v4 = net_proto == kIPv4;
  // The minimum IPv4 and IPv6 header sizes. The address, TOS and TTL reads further down depend on
  // this check.
  if (nh.size() < (v4 ? 20u : 40u)) return;
  header::Network net = v4 ? header::Network::OfIPv4(nh) : header::Network::OfIPv6(nh);
  const Address src = net.SourceAddress();
  const Address dst = net.DestinationAddress();
  bool was_empty;
  {
    sync::ReaderLock l(&mu_);
    sync::MutexLock rl(&rcv_mu_);
    // Close holds mu_ exclusively from closing the core until rcvClosed_ is set, so a closed
    // endpoint returns here and never reaches the fatal default of the switch.
    if (rcvClosed_ || !associated_ || rcvDisabled_) return;
    if (rcvBufSize_ >= ops_.GetReceiveBufferSize()) return;
    const stack::TransportEndpointInfo info = net_.Info();
    switch (net_.State()) {
      case DatagramEndpointState::kInitial:
        break;
      case DatagramEndpointState::kConnected:
        // A connected endpoint passes the remote address test first and then falls through to the
        // bound tests, so its NIC and local address apply too. NIC 0 or an empty bind address
        // matches everything.
        if (src != info.ID.RemoteAddress) return;
        [[fallthrough]];
      case DatagramEndpointState::kBound:
        if (info.BindNICID != 0 && info.BindNICID != pkt->NICID) return;
        if (info.BindAddr.Len() != 0 && info.BindAddr != dst) return;
        break;
      default:
        Fatal("unhandled state = %s", String(net_.State()).c_str());
    }

    buffer::Buffer data;
    if (v4) {
      data = pkt->BufferSince(pkt->NetworkHeader());
    } else {
      data = pkt->BufferSince(pkt->TransportHeader());
      if (transProto_ == header::ICMPv6ProtocolNumber) {
        // The size is checked before the type byte is read for the filter. Each early return from
        // here on releases `data`, which is not yet owned by a queued packet.
        if (data.Size() < static_cast<int64_t>(header::ICMPv6MinimumSize)) {
          data.Release();
          return;
        }
        uint8_t type = 0;
        (void)data.ReadAt(std::span<uint8_t>(&type, 1), 0);
        if (icmpv6Filter_.ShouldDeny(type)) {
          data.Release();
          return;
        }
      }
      if (ipv6ChecksumOffset_ >= 0) {
        if (data.Size() < ipv6ChecksumOffset_ + 2) {
          data.Release();
          return;
        }
        uint16_t sum =
            header::PseudoHeaderChecksum(transProto_, src, dst, static_cast<uint16_t>(data.Size()));
        sum = checksum::Combine(sum, data.Checksum(0));
        // Summed with its checksum field included, an intact packet gives all ones: 0x1234 for the
        // rest plus 0xedcb in the field is 0xffff.
        if (sum != 0xffff) {
          data.Release();
          return;
        }
      }
    }
    rawPacket p;
    p.senderAddr = FullAddress{pkt->NICID, src, 0, {}};
    p.packetInfo = IPPacketInfo{pkt->NICID, dst, dst};
    p.tosOrTClass = net.TOS().first;
    // The TTL is byte 8 of an IPv4 header, the hop limit byte 7 of an IPv6 header.
    p.ttlOrHopLimit = v4 ? nh[8] : nh[7];
    p.receivedAt = stack_->GetClock()->Now();
    p.data = stack::NewPacketBuffer({.Payload = std::move(data)});
    was_empty = rcvBufSize_ == 0;
    rcvBufSize_ += p.data->Data().Size();
    rcvList_.push_back(p);
  }
  // Runs with both locks released, as Readiness and Read take rcv_mu_. Only the packet that ends
  // an empty queue wakes readers.
  if (was_empty) waiterQueue_->Notify(waiter::ReadableMask);
}

}  // namespace pkg::tcpip::transport::raw
