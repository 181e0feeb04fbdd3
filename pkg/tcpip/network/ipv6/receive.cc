// The receive path: validation, local delivery decisions and the extension-header walk.
#include <optional>
#include <vector>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/header/icmp.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/header/parse/parse.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"

namespace pkg::tcpip::network::ipv6 {

using stack::PacketBuffer;

// The state of one walk over a packet's extension headers. The iterator runs over `bytes`, the
// contiguous part of the chain that is still to be read; `tail` counts the bytes of the packet
// that follow `bytes` (the transport header and data when the chain lies in the network header).
struct endpoint::ExtHdrWalk {
  stack::PacketRef pkt;  // the walk's own reference
  header::IPv6PayloadIterator it{0, {}};
  std::vector<uint8_t> owned;  // bytes of a reassembled payload
  size_t tail = 0;
  Address src, dst;
  std::optional<uint16_t> routerAlert;
  bool hasFragmentHeader = false;
  uint32_t previousHeaderStart = 0;
  // The start of the fragment header whose reassembled payload the iterator has just begun: the
  // header that precedes the payload's first header.
  std::optional<uint32_t> reassembledAfter;
  int headers = 0;  // extension headers walked so far
};

namespace {

// The option area walk shared by the hop-by-hop and destination options headers.
enum class OptionVerdict { kContinue, kDrop, kParamProblem };

OptionVerdict UnknownOptionAction(header::IPv6OptionUnknownAction a, bool multicast_dst) {
  switch (a) {
    case header::IPv6OptionUnknownAction::kSkip:
      return OptionVerdict::kContinue;
    case header::IPv6OptionUnknownAction::kDiscard:
      return OptionVerdict::kDrop;
    case header::IPv6OptionUnknownAction::kDiscardSendICMPNoMulticastDest:
      return multicast_dst ? OptionVerdict::kDrop : OptionVerdict::kParamProblem;
    case header::IPv6OptionUnknownAction::kDiscardSendICMP:
      return OptionVerdict::kParamProblem;
  }
  return OptionVerdict::kDrop;
}

// Bounds on what one packet may make the receive path walk (RFC 8504 section 5.3), with the
// Linux kernel's defaults for the options (net.ipv6.max_hbh_opts_number and
// max_dst_opts_number: 8 options that are not padding per header; a run of padding longer than 7
// bytes is never needed to align an option). A packet beyond them is dropped without an answer.
constexpr int kMaxOptionsPerHeader = 8;
constexpr int kMaxPaddingRun = 7;
// A chain as RFC 8200 section 4.1 orders it holds each extension header once (destination
// options twice), far fewer than this; the Linux kernel too drops a packet with a longer chain.
constexpr int kMaxExtensionHeaders = 12;

// Whether an options area keeps to the bounds above. A truncated option is left to the options
// iterator, which reports it.
bool OptionsWithinBounds(std::span<const uint8_t> area) {
  int options = 0, padding = 0;
  size_t i = 0;
  while (i < area.size()) {
    const uint8_t type = area[i];
    if (type == 0) {  // Pad1
      if (++padding > kMaxPaddingRun) return false;
      i++;
      continue;
    }
    if (i + 1 >= area.size()) return true;
    const size_t len = size_t{area[i + 1]} + 2;
    if (type == 1) {  // PadN
      padding += static_cast<int>(len);
      if (padding > kMaxPaddingRun) return false;
    } else {
      if (++options > kMaxOptionsPerHeader) return false;
      padding = 0;
    }
    i += len;
  }
  return true;
}

// The smallest upper-layer header that a first fragment must hold whole (RFC 7112), as the
// Linux kernel checks it: TCP's and UDP's fixed headers, ICMPv6's 8 bytes, one byte otherwise.
size_t MinimumUpperLayerHeader(uint8_t proto) {
  switch (proto) {
    case 6:
      return 20;
    case 17:
      return 8;
    case header::ICMPv6ProtocolNumber:
      return 8;
    default:
      return 1;
  }
}

}  // namespace

void endpoint::HandlePacket(PacketBuffer* pkt) {
  if (enabled_.load(std::memory_order_acquire) != 1) return;
  if (!parseAndValidate(pkt)) return;
  header::IPv6 ip(pkt->NetworkHeader().Slice());
  const Address src = ip.SourceAddress();
  const Address dst = ip.DestinationAddress();
  if (header::IsV4MappedAddress(src) || header::IsV4MappedAddress(dst)) return;
  if (!nic_->IsLoopback()) {
    if (!protocol_->options().AllowExternalLoopbackTraffic) {
      if (header::IsV6LoopbackAddress(src) || header::IsV6LoopbackAddress(dst)) return;
    }
    stack::Stack* s = protocol_->Stack();
    if (s->HandleLocal()) {
      if (addressableEndpointState_.WouldAcquireAssignedAddress(src, nic_->Promiscuous())) return;
    }
    if (!s->IPTables().CheckPrerouting(pkt, nic_->Name())) return;
  }
  handleValidatedPacket(pkt);
}

void endpoint::handleLocalPacket(PacketBuffer* pkt, bool canSkipRXChecksum) {
  const stack::PacketRef c = stack::PacketRef::Adopt(pkt->CloneToInbound());
  c->RXChecksumValidated = canSkipRXChecksum;
  if (parseAndValidate(c.get())) {
    header::IPv6 ip(c->NetworkHeader().Slice());
    if (!header::IsV4MappedAddress(ip.SourceAddress()) &&
        !header::IsV4MappedAddress(ip.DestinationAddress())) {
      handleValidatedPacket(c.get());
    }
  }
}

bool endpoint::parseAndValidate(PacketBuffer* pkt) {
  const auto parsed = protocol_->Parse(pkt);
  if (!parsed.ok) return false;
  auto h = pkt->NetworkHeader().Slice();
  if (h.size() < header::IPv6MinimumSize) return false;
  header::IPv6 ip(h);
  const int after_link = pkt->Size() - static_cast<int>(pkt->LinkHeader().Slice().size());
  if (static_cast<int>(ip.PayloadLength()) > after_link - static_cast<int>(header::IPv6MinimumSize))
    return false;
  if ((h[0] >> 4) != header::IPv6Version) return false;
  if (parsed.has_transport_header) parseTransport(pkt, parsed.proto);
  return true;
}

void endpoint::parseTransport(PacketBuffer* pkt, TransportProtocolNumber proto) {
  if (proto == header::ICMPv6ProtocolNumber) {
    (void)header::parse::ICMPv6(pkt);
    return;
  }
  // Unknown protocols and malformed transport headers are both left to the dispatcher.
  if (auto tp = protocol_->Stack()->TransportProtocolInstance(proto)) {
    pkt->TransportProtocolNumber = proto;
    (void)tp->Parse(pkt);
  }
}

void endpoint::handleValidatedPacket(PacketBuffer* pkt, std::string_view inNICName) {
  pkt->NICID = nic_->ID();
  header::IPv6 ip(pkt->NetworkHeader().Slice());
  // Raw endpoints see the packet under the fixed header's next-header value.
  dispatcher_->DeliverRawPacket(ip.NextHeader(), pkt);
  const Address src = ip.SourceAddress();
  const Address dst = ip.DestinationAddress();
  if (header::IsV6MulticastAddress(src)) return;
  if (header::IsV6MulticastAddress(dst)) {
    if (multicastForwarding_.load(std::memory_order_acquire) == 1 &&
        protocol_->multicastForwarding()) {
      handleForwardingError(forwardMulticastPacket(pkt));
    }
    // A spoofing NIC answers for every address, so it listens on every solicited-node group:
    // the guest resolves any on-link address (the host NAT address among them) through it.
    const bool anySolicitedNode = nic_->Spoofing() && header::IsSolicitedNodeAddr(dst);
    if (!anySolicitedNode && !IsInGroup(dst)) return;
  } else if (!addressableEndpointState_.WouldAcquireAssignedAddress(dst, nic_->Promiscuous())) {
    // Not ours: forwarded when this endpoint is a router, never delivered.
    if (forwarding_.load(std::memory_order_acquire) == 1) {
      handleForwardingError(forwardUnicastPacket(pkt));
    }
    return;
  }
  const std::string name = nic_->Name();
  if (!protocol_->Stack()->IPTables().CheckInput(pkt, inNICName.empty() ? name : inNICName)) {
    return;
  }
  (void)processExtensionHeaders(pkt, false);
}

Error endpoint::processExtensionHeaders(PacketBuffer* pkt, bool forwarding) {
  ExtHdrWalk w;
  w.pkt = stack::PacketRef::Share(pkt);
  auto net = pkt->NetworkHeader().Slice();
  header::IPv6 ip(net);
  w.src = ip.SourceAddress();
  w.dst = ip.DestinationAddress();
  const size_t th = pkt->TransportHeader().Slice().size();
  const size_t data = static_cast<size_t>(pkt->Data().Size());
  std::span<uint8_t> bytes;
  if (net.size() > header::IPv6MinimumSize) {
    bytes = net.subspan(header::IPv6MinimumSize);
    w.tail = th + data;
  } else if (th == 0) {
    // The parse step stopped before the chain's end: the headers are still in the data.
    bytes = pkt->Data().PullUp(static_cast<int>(data)).first;
    w.tail = 0;
  } else {
    w.tail = th + data;
  }
  w.it = header::IPv6PayloadIterator(ip.NextHeader(), bytes);
  Error err;
  for (bool done = false; !done && !err;) err = processExtensionHeader(w, forwarding, &done);
  return err;
}

Error endpoint::processExtensionHeader(ExtHdrWalk& w, bool forwarding, bool* done) {
  w.previousHeaderStart = w.reassembledAfter.value_or(w.it.HeaderOffset());
  w.reassembledAfter.reset();
  header::IPv6PayloadHeader h = w.it.Next();
  if (h.error != header::IPv6ExtHdrError::kNone) {
    *done = true;
    return ErrMalformedHeader;
  }
  if (h.done) {
    *done = true;
    return kNoError;
  }
  if (h.kind != header::IPv6PayloadHeader::kRaw && ++w.headers > kMaxExtensionHeaders) {
    *done = true;
    return ErrMalformedHeader;  // a chain longer than any sender needs
  }
  if (forwarding && h.kind != header::IPv6PayloadHeader::kHopByHop) {
    *done = true;
    return kNoError;
  }
  switch (h.kind) {
    case header::IPv6PayloadHeader::kHopByHop:
      return processIPv6HopByHopOptionsExtHdr(w, h, forwarding);
    case header::IPv6PayloadHeader::kRouting:
      return processIPv6RoutingExtHeader(w, h);
    case header::IPv6PayloadHeader::kFragment:
      w.hasFragmentHeader = true;
      if (h.IsAtomic()) return kNoError;  // RFC 6946: processed as if unfragmented
      return processFragmentExtHdr(w, h);
    case header::IPv6PayloadHeader::kDestinationOptions:
      return processIPv6DestinationOptionsExtHdr(w, h);
    case header::IPv6PayloadHeader::kRaw:
      return processIPv6RawPayloadHeader(w, h);
  }
  Fatal("unrecognized type from it.Next() = %d", static_cast<int>(h.kind));
}

Error endpoint::processIPv6HopByHopOptionsExtHdr(ExtHdrWalk& w, const header::IPv6PayloadHeader& h,
                                                 bool forwarding) {
  // RFC 8200 section 4.1: hop-by-hop options only directly after the fixed header.
  if (w.previousHeaderStart != 0) {
    (void)protocol_->returnError(icmpReason::ParameterProblem(1, w.previousHeaderStart, false),
                                 w.pkt.get(), !forwarding);
    return ErrMalformedHeader;
  }
  if (!OptionsWithinBounds(h.data)) return ErrMalformedHeader;
  const uint32_t optionsStart = w.it.HeaderOffset() + w.it.ParseOffset();
  header::IPv6OptionsExtHdrOptionsIterator opts(h.data);
  const bool mcast = header::IsV6MulticastAddress(w.dst);
  for (;;) {
    header::IPv6ExtHdrOption o = opts.Next();
    if (o.error != header::IPv6ExtHdrError::kNone) return ErrMalformedHeader;
    if (o.done) return kNoError;
    if (o.identifier == 5) {
      if (w.routerAlert) return ErrMalformedHeader;  // two router alert options
      w.routerAlert = o.router_alert;
      continue;
    }
    switch (UnknownOptionAction(o.UnknownAction(), mcast)) {
      case OptionVerdict::kContinue:
        continue;
      case OptionVerdict::kDrop:
        return ErrMalformedHeader;
      case OptionVerdict::kParamProblem:
        (void)protocol_->returnError(
            icmpReason::ParameterProblem(2, optionsStart + opts.OptionOffset(), true), w.pkt.get(),
            !forwarding);
        return ErrMalformedHeader;
    }
  }
}

Error endpoint::processIPv6DestinationOptionsExtHdr(ExtHdrWalk& w,
                                                    const header::IPv6PayloadHeader& h) {
  if (!OptionsWithinBounds(h.data)) return ErrMalformedHeader;
  const uint32_t optionsStart = w.it.HeaderOffset() + w.it.ParseOffset();
  header::IPv6OptionsExtHdrOptionsIterator opts(h.data);
  const bool mcast = header::IsV6MulticastAddress(w.dst);
  for (;;) {
    header::IPv6ExtHdrOption o = opts.Next();
    if (o.error != header::IPv6ExtHdrError::kNone) return ErrMalformedHeader;
    if (o.done) return kNoError;
    // No destination option is known here, the router alert included: each goes by its action.
    const auto action = static_cast<header::IPv6OptionUnknownAction>(o.identifier >> 6);
    switch (UnknownOptionAction(action, mcast)) {
      case OptionVerdict::kContinue:
        continue;
      case OptionVerdict::kDrop:
        return ErrMalformedHeader;
      case OptionVerdict::kParamProblem:
        (void)protocol_->returnError(
            icmpReason::ParameterProblem(2, optionsStart + opts.OptionOffset(), true), w.pkt.get(),
            true);
        return ErrMalformedHeader;
    }
  }
}

Error endpoint::processIPv6RoutingExtHeader(ExtHdrWalk& w, const header::IPv6PayloadHeader& h) {
  if (h.segments_left == 0) return kNoError;
  // No routing type is supported (RFC 8200 section 4.4).
  (void)protocol_->returnError(
      icmpReason::ParameterProblem(0, w.it.HeaderOffset() + w.it.ParseOffset(), false), w.pkt.get(),
      true);
  return ErrMalformedHeader;
}

Error endpoint::processFragmentExtHdr(ExtHdrWalk& w, const header::IPv6PayloadHeader& h) {
  const uint32_t fragmentHeaderStart = w.it.HeaderOffset();
  const uint32_t fragmentFieldOffset = w.it.HeaderOffset() + w.it.ParseOffset();
  // The parse step put every header up to the fragment header into the network header, so the
  // packet's data is the fragment's payload.
  const size_t payload = static_cast<size_t>(w.pkt->Data().Size());
  if (h.fragment_offset == 0) {
    // The first fragment must hold the whole header chain through the upper-layer header
    // (RFC 7112): one that does not is dropped and answered with a parameter problem of code 3,
    // pointer 0. A chain that ends at "no next header" carries nothing to deliver: dropped.
    auto [all, ok] = w.pkt->Data().PullUp(static_cast<int>(payload));
    if (!ok && payload != 0) return ErrMalformedHeader;
    header::IPv6PayloadIterator rest(h.next_header, all);
    bool complete = false;
    for (int n = w.headers;; n++) {
      header::IPv6PayloadHeader r = rest.Next();
      if (r.error != header::IPv6ExtHdrError::kNone) break;
      if (r.done) return ErrMalformedHeader;
      if (r.kind == header::IPv6PayloadHeader::kRaw) {
        complete = r.data.size() >= MinimumUpperLayerHeader(r.identifier);
        break;
      }
      if (n >= kMaxExtensionHeaders) return ErrMalformedHeader;
    }
    if (!complete) {
      (void)protocol_->returnError(icmpReason::ParameterProblem(3, 0, false), w.pkt.get(), true);
      return ErrMalformedHeader;
    }
  }
  if (payload == 0) return ErrMalformedHeader;  // fragment has no payload
  if (h.more && payload % 8 != 0) {
    (void)protocol_->returnError(icmpReason::ParameterProblem(0, 4, false), w.pkt.get(), true);
    return ErrMalformedHeader;
  }
  const uint32_t first = uint32_t{h.fragment_offset} * 8;
  if (first + payload > kMaximumPayloadSize) {
    (void)protocol_->returnError(icmpReason::ParameterProblem(0, fragmentFieldOffset, false),
                                 w.pkt.get(), true);
    return ErrMalformedHeader;
  }
  auto r = protocol_->fragmentation().Process({w.src, w.dst, h.id, 0}, static_cast<uint16_t>(first),
                                              static_cast<uint16_t>(first + payload - 1), h.more,
                                              h.next_header, w.pkt.get());
  if (r.err) return ErrMalformedHeader;
  if (!r.done) {
    // The iterator has nothing more for a later fragment; a first one stops the walk here.
    w.it = header::IPv6PayloadIterator(header::IPv6NoNextHeaderIdentifier, {});
    return kNoError;
  }
  // The walk goes on over the reassembled payload, which may hold more extension headers.
  w.pkt = stack::PacketRef::Adopt(r.pkt);  // drops the walk's reference to the fragment
  auto [all, ok] = w.pkt->Data().PullUp(w.pkt->Data().Size());
  if (!ok && w.pkt->Data().Size() != 0) return ErrMalformedHeader;
  // Offsets go on from the first fragment's fragment header, which the reassembled packet keeps
  // at the end of its network header: a parameter problem points into the packet it quotes, and
  // a hop-by-hop header found here follows the fragment header, not the fixed one (RFC 8200
  // section 4.1).
  const size_t net = w.pkt->NetworkHeader().Slice().size();
  const uint32_t base = net >= header::IPv6MinimumSize + header::IPv6FragmentHeaderSize
                            ? static_cast<uint32_t>(net)
                            : fragmentHeaderStart + uint32_t{header::IPv6FragmentHeaderSize};
  w.it = header::IPv6PayloadIterator(r.proto, all, base);
  w.reassembledAfter = base - uint32_t{header::IPv6FragmentHeaderSize};
  w.tail = 0;
  return kNoError;
}

Error endpoint::processIPv6RawPayloadHeader(ExtHdrWalk& w, const header::IPv6PayloadHeader& h) {
  PacketBuffer* pkt = w.pkt.get();
  const size_t raw = h.data.size() + w.tail;
  const size_t have =
      static_cast<size_t>(pkt->Data().Size()) + pkt->TransportHeader().Slice().size();
  if (have < raw) return ErrMalformedHeader;
  const int consume = static_cast<int>(have - raw);
  if (consume > 0) {
    if (consume > pkt->Data().Size()) return ErrMalformedHeader;  // could not consume
    pkt->Data().TrimFront(consume);
  }
  const TransportProtocolNumber proto = h.identifier;
  if (pkt->TransportHeader().Slice().empty()) parseTransport(pkt, proto);
  if (proto == header::ICMPv6ProtocolNumber) {
    handleICMP(pkt, w.hasFragmentHeader, w.routerAlert);
    return kNoError;
  }
  switch (dispatcher_->DeliverTransportPacket(proto, pkt)) {
    case stack::TransportPacketDisposition::TransportPacketDelivered:
      return kNoError;
    case stack::TransportPacketDisposition::TransportProtocolUnreachable: {
      const uint32_t ptr = w.previousHeaderStart != 0 ? w.previousHeaderStart : 6;
      (void)protocol_->returnError(icmpReason::ParameterProblem(1, ptr, false), pkt, true);
      return ErrUnknownProtocol;
    }
    case stack::TransportPacketDisposition::TransportPortUnreachable:
      (void)protocol_->returnError(icmpReason::Of(icmpReason::kPortUnreachable), pkt, true);
      return ErrNotConnected;
  }
  Fatal("unrecognized result from DeliverTransportPacket = %d", 0);
}

}  // namespace pkg::tcpip::network::ipv6
