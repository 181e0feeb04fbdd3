/*
 * Implements sockets that exchange link-level frames with the stack. The stack passes frames to
 * HandlePacket, which copies those it accepts into a queue guarded by rcv_mu_, and Read takes them
 * off again. Write goes straight to the stack and never touches that queue. Creation, Bind and
 * Close keep the bound NIC and protocol in step with the stack's registration, because
 * unregistering has to name the same pair.
 */
#include "pkg/tcpip/transport/packet/endpoint.h"

#include <utility>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/transport/internal/network/endpoint.h"

namespace pkg::tcpip::transport::packet {

namespace {

constexpr waiter::EventMask kCloseEvents =
    waiter::EventHUp | waiter::EventErr | waiter::ReadableMask | waiter::WritableMask;

}  // namespace

ErrorOr<std::shared_ptr<endpoint>> NewEndpoint(stack::Stack* s, bool cooked,
                                               NetworkProtocolNumber net, waiter::Queue* wq) {
  auto ep = std::make_shared<endpoint>(s, cooked, net, wq);
  // NIC 0 and `net` equal what the constructor left in boundNIC_ and boundNetProto_, so a later
  // Bind or Close unregisters exactly this entry.
  if (Error e = s->RegisterPacketEndpoint(0, net, ep)) return std::unexpected(e);
  return ep;
}

endpoint::endpoint(stack::Stack* s, bool cooked, NetworkProtocolNumber net, waiter::Queue* wq)
    : stack_(s), waiterQueue_(wq), cooked_(cooked), boundNetProto_(net) {
  ops_.InitHandler(this, s, GetStackSendBufferLimits, GetStackReceiveBufferLimits);
  ops_.SetReceiveBufferSize(kInitialBufferSize, false);
  SendBufferSizeOption sb;
  if (!s->Option(sb)) ops_.SetSendBufferSize(sb.default_size, false);
  ReceiveBufferSizeOption rb;
  if (!s->Option(rb)) ops_.SetReceiveBufferSize(rb.default_size, false);
}

endpoint::~endpoint() {
  sync::MutexLock l(&rcv_mu_);
  for (packet& p : rcvList_) p.data->DecRef();
  rcvList_.clear();
}

void endpoint::Close() {
  sync::MutexLock l(&mu_);
  if (closed_) return;
  stack_->UnregisterPacketEndpoint(boundNIC_, boundNetProto_, shared_from_this());
  // Frames are swapped out under rcv_mu_ and released after it is dropped. A HandlePacket that
  // gets the lock later sees rcvClosed_ and queues nothing.
  std::deque<packet> drained;
  {
    sync::MutexLock rl(&rcv_mu_);
    rcvClosed_ = true;
    rcvBufSize_ = 0;
    drained.swap(rcvList_);
  }
  for (packet& p : drained) p.data->DecRef();
  closed_ = true;
  waiterQueue_->Notify(kCloseEvents);
}

Error endpoint::Bind(const FullAddress& addr) {
  sync::MutexLock l(&mu_);
  // A bind never unbinds the protocol: port 0 keeps the current one.
  const NetworkProtocolNumber proto = addr.port != 0 ? addr.port : boundNetProto_;
  if (addr.nic == boundNIC_ && proto == boundNetProto_) return kNoError;
  // The old entry is dropped and both fields are zeroed before the new registration is tried, so
  // after a failure they describe no binding. The new pair is stored only once the stack has
  // accepted it.
  stack_->UnregisterPacketEndpoint(boundNIC_, boundNetProto_, shared_from_this());
  boundNIC_ = 0;
  boundNetProto_ = 0;
  if (Error e = stack_->RegisterPacketEndpoint(addr.nic, proto, shared_from_this())) return e;
  boundNIC_ = addr.nic;
  boundNetProto_ = proto;
  return kNoError;
}

ErrorOr<FullAddress> endpoint::GetLocalAddress() {
  sync::ReaderLock l(&mu_);
  FullAddress a;
  a.nic = boundNIC_;
  a.port = boundNetProto_;
  return a;
}

EndpointInfo* endpoint::Info() {
  sync::MutexLock l(&mu_);
  info_holder_.info = stack::TransportEndpointInfo{};
  info_holder_.info.NetProto = boundNetProto_;
  return &info_holder_;
}

Error endpoint::LastError() {
  sync::MutexLock l(&last_error_mu_);
  Error e = lastError_;
  lastError_ = kNoError;
  return e;
}

void endpoint::UpdateLastError(Error err) {
  sync::MutexLock l(&last_error_mu_);
  lastError_ = err;
}

Error endpoint::SetSockOpt(SettableSocketOption& opt) {
  if (dynamic_cast<SocketDetachFilterOption*>(&opt) != nullptr) return kNoError;
  return ErrUnknownProtocolOption;
}

ErrorOr<int> endpoint::GetSockOptInt(SockOptInt opt) {
  if (opt == network::kReceiveQueueSizeOption) {
    sync::MutexLock l(&rcv_mu_);
    if (rcvList_.empty()) return 0;
    return rcvList_.front().data->Data().Size();
  }
  return std::unexpected(ErrUnknownProtocolOption);
}

waiter::EventMask endpoint::Readiness(waiter::EventMask mask) {
  // Writable is granted whenever asked for. A closed endpoint counts as readable, so a waiting
  // reader goes back to Read and gets ErrClosedForReceive.
  waiter::EventMask result = mask & waiter::WritableMask;
  if (mask & waiter::ReadableMask) {
    sync::MutexLock l(&rcv_mu_);
    if (!rcvList_.empty() || rcvClosed_) result |= waiter::ReadableMask;
  }
  return result;
}

ErrorOr<int64_t> endpoint::Write(Payloader& p, const WriteOptions& opts) {
  if (!stack_->PacketEndpointWriteSupported()) return std::unexpected(ErrNotSupported);
  NICID nic;
  NetworkProtocolNumber proto;
  {
    sync::ReaderLock l(&mu_);
    if (closed_) return std::unexpected(ErrClosedForSend);
    nic = boundNIC_;
    proto = boundNetProto_;
  }
  tcpip::LinkAddress remote;
  // The destination overrides the binding field by field: with 0x0806 bound on every NIC, a `to`
  // of NIC 1 and port 0 sends 0x0806 on NIC 1. NIC 0 can receive but names no interface to send
  // on.
  if (opts.to != nullptr) {
    if (opts.to->nic != 0) nic = opts.to->nic;
    if (opts.to->port != 0) proto = opts.to->port;
    remote = opts.to->link_addr;
  }
  if (nic == 0) return std::unexpected(ErrInvalidOptionValue);
  const int64_t len = p.Len();
  if (len > kMaxPayloadSize) return std::unexpected(ErrMessageTooLong);
  buffer::Buffer payload;
  io::IoResult r = payload.WriteFromReader(p, len);
  // A short read fails even if no error came with it, while end of data after all `len` bytes is
  // fine.
  if (static_cast<int64_t>(r.n) != len ||
      (r.err != io::IoError::kNone && r.err != io::IoError::kEndOfData)) {
    payload.Release();
    return std::unexpected(ErrBadBuffer);
  }
  Error err = cooked_ ? stack_->WritePacketToRemote(nic, remote, proto, std::move(payload))
                      : stack_->WriteRawPacket(nic, proto, std::move(payload));
  if (err) return std::unexpected(err);
  return len;
}

ErrorOr<ReadResult> endpoint::Read(io::Writer& dst, const ReadOptions& opts) {
  packet p;
  {
    sync::MutexLock l(&rcv_mu_);
    if (rcvList_.empty()) {
      return std::unexpected(rcvClosed_ ? ErrClosedForReceive : ErrWouldBlock);
    }
    p = rcvList_.front();
    // A peeked frame stays queued with its own reference, so the extra one taken here balances the
    // DecRef that both paths reach below.
    if (opts.peek) {
      p.data->IncRef();
    } else {
      rcvList_.pop_front();
      rcvBufSize_ -= p.data->Data().Size();
    }
  }
  ReadResult res;
  res.total = p.data->Data().Size();
  res.control_messages.has_timestamp = true;
  res.control_messages.timestamp = p.receivedAt;
  if (opts.need_remote_addr) res.remote_addr = p.senderAddr;
  if (opts.need_link_packet_info) res.link_packet_info = p.packetInfo;
  io::IoResult w = p.data->Data().ReadTo(dst, true);
  p.data->DecRef();
  if (w.n == 0 && w.err != io::IoError::kNone && res.total > 0) {
    return std::unexpected(ErrBadBuffer);
  }
  res.count = static_cast<int>(w.n);
  return res;
}

void endpoint::HandlePacket(NICID nic, NetworkProtocolNumber proto, stack::PacketBuffer* pkt) {
  bool was_empty;
  {
    sync::MutexLock l(&rcv_mu_);
    if (rcvClosed_ || rcvDisabled_) return;
    // Tested before the frame is added: with a limit of 32768 and 32767 bytes queued, a 1500-byte
    // frame is still taken, giving 34267, and the next one is dropped.
    if (rcvBufSize_ >= ops_.GetReceiveBufferSize()) return;
    packet p;
    p.packetInfo = LinkPacketInfo{proto, pkt->PktType};
    p.senderAddr = FullAddress{nic, Address(), 0, {}};
    p.receivedAt = stack_->GetClock()->Now();
    auto lh = pkt->LinkHeader().Slice();
    // An Ethernet header holds the destination in bytes 0 to 5 and the source in 6 to 11, hence
    // the 12 bytes needed. A shorter header leaves the link address empty.
    if (lh.size() >= 12) p.senderAddr.link_addr = tcpip::LinkAddress(lh.subspan(6, 6));
    buffer::Buffer data = pkt->ToBuffer();
    if (cooked_) {
      data.TrimFront(static_cast<int64_t>(pkt->VirtioNetHeader().Slice().size() + lh.size()));
    }
    p.data = stack::NewPacketBuffer({.Payload = std::move(data)});
    was_empty = rcvBufSize_ == 0;
    rcvBufSize_ += p.data->Data().Size();
    rcvList_.push_back(p);
  }
  // Sent after rcv_mu_ is released, since Readiness and Read take that lock. Later frames stay
  // quiet until the queue has been drained.
  if (was_empty) waiterQueue_->Notify(waiter::ReadableMask);
}

}  // namespace pkg::tcpip::transport::packet
