// The IPv4 send path: header construction, identification, loop-back, fragmentation and
// header-included writes.
#include <algorithm>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/header/parse/parse.h"
#include "pkg/tcpip/network/internal/fragmentation/fragmenter.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"

namespace pkg::tcpip::network::ipv4 {

using stack::PacketBuffer;

namespace {

// Compares what follows the IP header with the room left for it, so networkMTU must already
// exclude that header. With 1480 bytes of room, a payload of 1480 passes and one of 1481 is split.
// A packet with a GSO type set is not fragmented whatever its size.
bool packetMustBeFragmented(PacketBuffer* pkt, uint32_t networkMTU) {
  const uint32_t payload =
      static_cast<uint32_t>(pkt->TransportHeader().Slice().size() + pkt->Data().Size());
  return pkt->GSOOptions.Type == stack::GSOType::kGSONone && payload > networkMTU;
}

}  // namespace

Error endpoint::addIPHeader(PacketBuffer* pkt, tcpip::TransportProtocolNumber proto, uint8_t ttl,
                            uint8_t tos, std::span<const uint8_t> options, const Address& src,
                            const Address& dst) {
  // Rounds the options up to whole 4-byte words, the unit of the header length field: 5 bytes
  // become 8 and give a 28-byte header, while 41 become 44 and are refused. The refusal also keeps
  // the copy into padded within bounds.
  const size_t opt_len = (options.size() + 3) & ~size_t{3};
  if (opt_len > header::IPv4MaximumOptionsSize) return ErrMessageTooLong;
  const int hl = static_cast<int>(header::IPv4MinimumSize + opt_len);
  std::span<uint8_t> hdr = pkt->NetworkHeader().Push(hl);
  // Checked after the push because the total length must count the header. On this error the
  // packet already carries an unfilled header.
  if (pkt->Size() > kMaxTotalSize) return ErrMessageTooLong;
  // Zeroed, so the bytes after the given options read as end-of-options.
  std::array<uint8_t, header::IPv4MaximumOptionsSize> padded{};
  std::copy(options.begin(), options.end(), padded.begin());
  header::IPv4 h(hdr);
  h.Encode({.TOS = tos,
            .TotalLength = static_cast<uint16_t>(pkt->Size()),
            .ID = protocol_->nextID(proto, src, dst),
            .TTL = ttl,
            .Protocol = static_cast<uint8_t>(proto),
            .SrcAddr = src,
            .DstAddr = dst,
            .Options = std::span<const uint8_t>(padded).first(opt_len)});
  h.SetChecksum(static_cast<uint16_t>(~h.CalculateChecksum()));
  pkt->NetworkProtocolNumber = ProtocolNumber;
  return {};
}

Error endpoint::WritePacket(stack::Route* r, const stack::NetworkHeaderParams& params,
                            PacketBuffer* pkt) {
  if (Error e = addIPHeader(pkt, params.Protocol, params.TTL, params.TOS, {}, r->LocalAddress(),
                            r->RemoteAddress())) {
    return e;
  }
  return writeHeaderedPacket(r, pkt);
}

Error endpoint::writeHeaderedPacket(stack::Route* r, PacketBuffer* pkt) {
  const Address dst = header::IPv4(pkt->NetworkHeader().Slice()).DestinationAddress();
  // A packet the output rules refuse is dropped, yet the caller sees success.
  if (!protocol_->stack()->IPTables().CheckOutput(pkt, nic_->Name())) return {};
  // Read again because the output rules may have rewritten the destination. If the new address
  // belongs to the stack, that endpoint receives the packet and nothing goes to the link;
  // otherwise it still leaves along r.
  const Address now = header::IPv4(pkt->NetworkHeader().Slice()).DestinationAddress();
  if (now != dst) {
    if (auto ep = protocol_->findEndpointWithAddress(now)) {
      ep->handleLocalPacket(pkt, true);
      return {};
    }
  }
  return writePacketPostRouting(r, pkt, false);
}

Error endpoint::writePacketPostRouting(stack::Route* r, PacketBuffer* pkt, bool headerIncluded) {
  // A route to one of the stack's own addresses (or to a broadcast or a joined group) delivers
  // here too; the receive path works on its own clone.
  const stack::PacketLooping loop = r->Loop();
  if (loop & stack::PacketLoop) handleLocalPacket(pkt, !headerIncluded);
  // A route that only loops back ends here, before the postrouting rules and the MTU checks.
  if (!(loop & stack::PacketOut)) return {};
  if (!protocol_->stack()->IPTables().CheckPostrouting(pkt, nic_->Name())) return {};
  const uint32_t nic_mtu = nic_->MTU();
  if (nic_mtu < kMinIPv4MTU) return ErrInvalidEndpointState;
  const size_t hl = pkt->NetworkHeader().Slice().size();
  // handleFragments copies the header into an array of this size, so a longer one must not get
  // through.
  if (hl > header::IPv4MaximumHeaderSize) return ErrMalformedHeader;
  // Payload room per packet: a NIC MTU of 1500 and a 20-byte header leave 1480. The cap applies
  // because the total length field has 16 bits.
  const uint32_t mtu = std::min<uint32_t>(nic_mtu, kMaxTotalSize) - static_cast<uint32_t>(hl);
  if (packetMustBeFragmented(pkt, mtu)) {
    header::IPv4 h(pkt->NetworkHeader().Slice());
    if ((h.Flags() & header::IPv4FlagDontFragment) && pkt->NetworkPacketInfo.IsForwardedPacket) {
      return ErrMessageTooLong;
    }
    return handleFragments(r, mtu, pkt).Err;
  }
  return nic_->WritePacket(r, pkt);
}

stack::WritePacketsResult endpoint::handleFragments(stack::Route* r, uint32_t networkMTU,
                                                    PacketBuffer* pkt) {
  std::span<uint8_t> nh = pkt->NetworkHeader().Slice();
  std::array<uint8_t, header::IPv4MaximumHeaderSize> hdr{};
  const size_t hl = nh.size();
  std::copy(nh.begin(), nh.end(), hdr.begin());
  const uint8_t flags = header::IPv4(nh).Flags();
  // Fragment offsets count 8-byte units, so the payload room is rounded down: 1476 bytes after a
  // 24-byte header become 1472. The reserve covers the copied header plus the headroom the
  // original still had.
  internal::fragmentation::PacketFragmenter pf(pkt, networkMTU & ~uint32_t{7},
                                               pkt->AvailableHeaderBytes() + static_cast<int>(hl));
  int sent = 0;
  for (;;) {
    auto f = pf.BuildNextFragment();
    f.pkt->NetworkProtocolNumber = ProtocolNumber;
    f.pkt->TransportProtocolNumber = pkt->TransportProtocolNumber;
    f.pkt->Owner = pkt->Owner;
    f.pkt->NetworkPacketInfo = pkt->NetworkPacketInfo;
    std::span<uint8_t> fh = f.pkt->NetworkHeader().Push(static_cast<int>(hl));
    std::copy(hdr.begin(), hdr.begin() + static_cast<long>(hl), fh.begin());
    header::IPv4 h(fh);
    h.SetFlagsFragmentOffset(
        static_cast<uint8_t>(flags | (f.more ? header::IPv4FlagMoreFragments : 0)),
        static_cast<uint16_t>(f.offset));
    h.SetTotalLength(static_cast<uint16_t>(f.copied + h.HeaderLength()));
    // The checksum covers its own field, so the copied value must be cleared before summing.
    h.SetChecksum(0);
    h.SetChecksum(static_cast<uint16_t>(~h.CalculateChecksum()));
    // Takes over the fragment's reference, which is dropped at the end of each pass and on the
    // error return. Fragments written before a failure stay sent and are counted.
    const stack::PacketRef fragment = stack::PacketRef::Adopt(f.pkt);
    if (Error err = nic_->WritePacket(r, fragment.get())) return {sent, err};
    sent++;
    if (!f.more) return {sent, {}};
  }
}

Error endpoint::WriteHeaderIncludedPacket(stack::Route* r, PacketBuffer* pkt) {
  auto [h20, ok] = pkt->Data().PullUp(header::IPv4MinimumSize);
  if (!ok) return ErrMalformedHeader;
  const int hl = (h20[0] & 0xf) * 4;
  if (hl < static_cast<int>(header::IPv4MinimumSize)) return ErrMalformedHeader;
  // Pulls up again because options may extend past the first 20 bytes, and the checksum below
  // needs the whole header contiguous.
  auto [hb, ok2] = pkt->Data().PullUp(hl);
  if (!ok2) return ErrMalformedHeader;
  // A packet larger than the 16-bit total length cannot be described by its header.
  if (pkt->Size() > kMaxTotalSize) return ErrMessageTooLong;
  header::IPv4 h(hb);
  h.SetTotalLength(static_cast<uint16_t>(pkt->Size()));
  if (h.SourceAddress() == header::IPv4Any()) h.SetSourceAddress(r->LocalAddress());
  // A zero ID is replaced unless the packet is atomic, meaning DF set, no more fragments and
  // offset 0. Such a packet is never reassembled, so its ID can stay 0.
  if (h.ID() == 0) {
    const bool atomic =
        (h.Flags() & header::IPv4FlagDontFragment) && !h.More() && h.FragmentOffset() == 0;
    if (!atomic) h.SetID(protocol_->nextID(0, r->LocalAddress(), r->RemoteAddress()));
  }
  h.SetChecksum(0);
  h.SetChecksum(static_cast<uint16_t>(~h.CalculateChecksum()));
  // Parsing fills the network header that the size arithmetic in writePacketPostRouting relies on.
  // It comes after the edits, so the fields checked below are the final ones.
  if (!header::parse::IPv4(pkt)) return ErrMalformedHeader;
  std::span<uint8_t> nh = pkt->NetworkHeader().Slice();
  header::IPv4 ph(nh);
  if (nh.size() < header::IPv4MinimumSize || ph.HeaderLength() < 20 ||
      ph.TotalLength() < ph.HeaderLength() || ph.TotalLength() > pkt->Size() ||
      header::IPVersion(nh) != header::IPv4Version) {
    return ErrMalformedHeader;
  }
  return writePacketPostRouting(r, pkt, true);
}

}  // namespace pkg::tcpip::network::ipv4
