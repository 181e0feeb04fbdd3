// The send path: the IPv6 header, header-included writes, the MTU check and fragmentation.
#include <algorithm>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/network/internal/fragmentation/fragmenter.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"

namespace pkg::tcpip::network::ipv6 {

using stack::PacketBuffer;

namespace {

// Data beyond this cannot be described by the 16-bit payload length of a header-included packet.
constexpr int kMaxHeaderIncludedSize = header::IPv6MinimumSize + kMaximumPayloadSize;

}  // namespace

Error endpoint::addIPHeader(const Address& src, const Address& dst, PacketBuffer* pkt,
                            stack::NetworkHeaderParams params,
                            const header::IPv6ExtHdrSerializer& ext_hdrs) {
  const size_t extLen = ext_hdrs.empty() ? 0 : static_cast<size_t>(ext_hdrs.Length());
  const size_t length = static_cast<size_t>(pkt->Size()) + extLen;
  if (length > kMaximumPayloadSize) return ErrMessageTooLong;
  auto h = pkt->NetworkHeader().Push(static_cast<int>(header::IPv6MinimumSize + extLen));
  header::IPv6(h).Encode({
      .TrafficClass = params.TOS,
      .FlowLabel = 0,
      .PayloadLength = static_cast<uint16_t>(length),
      .TransportProtocol = static_cast<uint8_t>(params.Protocol),
      .HopLimit = params.TTL,
      .SrcAddr = src,
      .DstAddr = dst,
      .ExtensionHeaders = ext_hdrs,
  });
  pkt->NetworkProtocolNumber = ProtocolNumber;
  return kNoError;
}

Error endpoint::WritePacket(stack::Route* r, const stack::NetworkHeaderParams& params,
                            PacketBuffer* pkt) {
  if (Error err = addIPHeader(r->LocalAddress(), r->RemoteAddress(), pkt, params, {})) return err;
  stack::Stack* s = protocol_->Stack();
  const Address dst = header::IPv6(pkt->NetworkHeader().Slice()).DestinationAddress();
  if (!s->IPTables().CheckOutput(pkt, nic_->Name())) return kNoError;
  // The output hook may have redirected the packet to an address of this stack: it is
  // delivered here instead of leaving through the route's NIC.
  const Address now = header::IPv6(pkt->NetworkHeader().Slice()).DestinationAddress();
  if (now != dst) {
    if (auto ep = protocol_->findEndpointWithAddress(now)) {
      ep->handleLocalPacket(pkt, true);
      return kNoError;
    }
  }
  return writeHeaderedPacket(r, pkt, params.Protocol, false);
}

Error endpoint::WriteHeaderIncludedPacket(stack::Route* r, PacketBuffer* pkt) {
  const int size = pkt->Data().Size();
  auto [h, ok] = pkt->Data().PullUp(static_cast<int>(header::IPv6MinimumSize));
  if (!ok) return ErrMalformedHeader;
  if (size > kMaxHeaderIncludedSize) return ErrMessageTooLong;
  header::IPv6 ip(h);
  ip.SetPayloadLength(static_cast<uint16_t>(size - static_cast<int>(header::IPv6MinimumSize)));
  if (ip.SourceAddress() == header::IPv6Any()) ip.SetSourceAddress(r->LocalAddress());
  const auto parsed = protocol_->Parse(pkt);
  if (!parsed.ok) return ErrMalformedHeader;
  auto nh = pkt->NetworkHeader().Slice();
  if (nh.size() < header::IPv6MinimumSize) return ErrMalformedHeader;
  header::IPv6 parsed_ip(nh);
  if (parsed_ip.PayloadLength() > size - static_cast<int>(header::IPv6MinimumSize) ||
      (nh[0] >> 4) != header::IPv6Version) {
    return ErrMalformedHeader;
  }
  return writeHeaderedPacket(r, pkt, parsed.proto, true);
}

Error endpoint::writeHeaderedPacket(stack::Route* r, PacketBuffer* pkt,
                                    TransportProtocolNumber proto, bool headerIncluded) {
  // A route to one of the stack's own addresses (or a multicast group it is in) delivers here;
  // the receive path works on its own clone. A header the caller wrote is checked again.
  const stack::PacketLooping loop = r->Loop();
  if (loop & stack::PacketLoop) handleLocalPacket(pkt, !headerIncluded);
  if (!(loop & stack::PacketOut)) return kNoError;
  stack::Stack* s = protocol_->Stack();
  if (!s->IPTables().CheckPostrouting(pkt, nic_->Name())) return kNoError;
  const uint32_t linkMTU = nic_->MTU();
  if (linkMTU < kMinimumMTU) return ErrInvalidEndpointState;
  const size_t hdrLen = pkt->NetworkHeader().Slice().size();
  // RFC 7112 section 5: the header chain must fit the minimum MTU.
  if (hdrLen > kMinimumMTU) return ErrMalformedHeader;
  const uint32_t networkMTU =
      std::min<uint32_t>(linkMTU - static_cast<uint32_t>(hdrLen), kMaximumPayloadSize);
  const size_t above =
      pkt->TransportHeader().Slice().size() + static_cast<size_t>(pkt->Data().Size());
  if (pkt->GSOOptions.Type == stack::GSOType::kGSONone && above > networkMTU) {
    if (pkt->NetworkPacketInfo.IsForwardedPacket) return ErrMessageTooLong;
    // A fragment header belongs after the unfragmentable part (RFC 8200 section 4.5); the
    // fragmenter copies the whole network header in front of each fragment, so a packet that
    // carries extension headers is refused instead of being sent with a broken chain.
    if (hdrLen != header::IPv6MinimumSize) return ErrMalformedHeader;
    int sent = 0, remaining = 0;
    return handleFragments(r, networkMTU, pkt, proto, &sent, &remaining);
  }
  return writeOut(r, pkt);
}

Error endpoint::handleFragments(stack::Route* r, uint32_t networkMTU, PacketBuffer* pkt,
                                TransportProtocolNumber proto, int* sent, int* remaining) {
  *sent = 0;
  *remaining = 1;
  const uint32_t fragmentPayloadLen =
      networkMTU < 16 ? 0 : (networkMTU - header::IPv6FragmentHeaderSize) & ~uint32_t{7};
  if (fragmentPayloadLen == 0 || fragmentPayloadLen < pkt->TransportHeader().Slice().size()) {
    return ErrMessageTooLong;
  }
  const std::span<uint8_t> hdr = pkt->NetworkHeader().Slice();
  const int hdrLen = static_cast<int>(hdr.size());
  internal::fragmentation::PacketFragmenter pf(
      pkt, fragmentPayloadLen,
      pkt->AvailableHeaderBytes() + hdrLen + static_cast<int>(header::IPv6FragmentHeaderSize));
  const uint32_t id = protocol_->nextFragmentID(r->LocalAddress(), r->RemoteAddress());
  for (;;) {
    auto f = pf.BuildNextFragment();
    f.pkt->NetworkProtocolNumber = ProtocolNumber;
    auto fh =
        f.pkt->NetworkHeader().Push(hdrLen + static_cast<int>(header::IPv6FragmentHeaderSize));
    std::copy(hdr.begin(), hdr.end(), fh.begin());
    header::IPv6SerializableFragmentExtHdr(static_cast<uint16_t>(f.offset / 8), f.more, id)
        .serializeInto(static_cast<uint8_t>(proto), fh.subspan(static_cast<size_t>(hdrLen)));
    header::IPv6 ip(fh);
    ip.SetNextHeader(header::IPv6FragmentExtHdrIdentifier);
    ip.SetPayloadLength(static_cast<uint16_t>(f.copied + hdrLen +
                                              static_cast<int>(header::IPv6FragmentHeaderSize) -
                                              static_cast<int>(header::IPv6MinimumSize)));
    const stack::PacketRef fragment = stack::PacketRef::Adopt(f.pkt);
    if (Error err = writeOut(r, fragment.get())) {
      *remaining = pf.RemainingFragmentCount() + 1;
      return err;
    }
    ++*sent;
    if (!f.more) break;
  }
  *remaining = 0;
  return kNoError;
}

Error endpoint::writeOut(stack::Route* r, PacketBuffer* pkt) { return nic_->WritePacket(r, pkt); }

}  // namespace pkg::tcpip::network::ipv6
