/*
 * Turns one outgoing packet's metadata into the 10 bytes that precede it on the wire.
 * BuildTxHeader translates the packet's segmentation request first, then lets FillChecksum parse
 * the headers if that request left the checksum unasked. Both write into one TxHeader whose
 * defaults mean "nothing to do", so a packet that matches neither path encodes as zeros. Encode
 * runs last, on the finished fields.
 */
#include "vodu/vnet/dglink/virtio_net_hdr.h"

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/header/checksum.h"

namespace vodu::vnet::dglink {

namespace {

namespace tcpip = pkg::tcpip;
namespace stack = pkg::tcpip::stack;

// Shifts rather than a memory copy keep the order independent of the host: 0x1234 is stored as 34
// 12.
void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

constexpr uint8_t kTCP = 6;
constexpr uint8_t kUDP = 17;
constexpr uint16_t kTCPCsumOffset = 16;
constexpr uint16_t kUDPCsumOffset = 6;

// Asks the peer to complete the TCP or UDP checksum that the stack left to the link. False when
// the packet is not one whose checksum the peer can complete (another protocol, an IPv4
// fragment, IPv6 extension headers, headers too short).
bool FillChecksum(stack::PacketBuffer* pkt, int link_hdr_size, TxHeader* tx) {
  const std::span<const uint8_t> net = pkt->NetworkHeader().Slice();
  const std::span<const uint8_t> th = pkt->TransportHeader().Slice();
  if (net.empty()) return false;
  uint8_t proto = 0;
  tcpip::Address src, dst;
  switch (net[0] >> 4) {
    case 4: {
      // The low nibble counts 32-bit words, so 0x45 means 5 * 4 = 20 bytes; options raise it, and
      // the slice must match exactly.
      if (net.size() < 20 || static_cast<size_t>(net[0] & 0xf) * 4 != net.size()) return false;
      // More-fragments bit or a fragment offset: the checksum covers bytes of other frames.
      if (((net[6] << 8 | net[7]) & 0x3fff) != 0) return false;
      // The 0x3fff mask leaves out the don't-fragment bit (0x4000), so packets with only that bit
      // set get here.
      proto = net[9];
      src = tcpip::AddrFrom4Slice(net.subspan(12, 4));
      dst = tcpip::AddrFrom4Slice(net.subspan(16, 4));
      break;
    }
    case 6:
      // Byte 6 names the transport only when nothing follows the fixed 40-byte header.
      if (net.size() != 40) return false;
      proto = net[6];
      src = tcpip::AddrFrom16Slice(net.subspan(8, 16));
      dst = tcpip::AddrFrom16Slice(net.subspan(24, 16));
      break;
    default:
      return false;
  }
  uint16_t offset = 0;
  if (proto == kTCP && th.size() >= 20) {
    offset = kTCPCsumOffset;
  } else if (proto == kUDP && th.size() >= 8) {
    offset = kUDPCsumOffset;
  } else {
    return false;
  }
  const size_t l4_len = th.size() + static_cast<size_t>(pkt->Data().Size());
  if (l4_len > 0xffff) return false;
  const int start = link_hdr_size + static_cast<int>(net.size());
  // No earlier step writes to tx, so every false return leaves it as the caller built it.
  tx->hdr.Flags = kVirtioNetHdrFNeedsCsum | kVirtioNetHdrFDataValid;
  tx->hdr.CsumStart = static_cast<uint16_t>(start);
  tx->hdr.CsumOffset = offset;
  // TCP over a 20-byte IPv4 header behind a 14-byte link header: 14 + 20 + 16 = 50.
  tx->csum_field = start + offset;
  tx->csum_seed =
      pkg::tcpip::header::PseudoHeaderChecksum(proto, src, dst, static_cast<uint16_t>(l4_len));
  return true;
}

}  // namespace

void VirtioNetHdr::Encode(std::span<uint8_t, kVirtioNetHdrSize> out) const {
  out[0] = Flags;
  out[1] = GSOType;
  PutLE16(&out[2], HdrLen);
  PutLE16(&out[4], GSOSize);
  PutLE16(&out[6], CsumStart);
  PutLE16(&out[8], CsumOffset);
}

TxHeader BuildTxHeader(stack::PacketBuffer* pkt, int link_hdr_size, bool fill_checksum) {
  TxHeader tx;
  const stack::GSO& gso = pkt->GSOOptions;
  bool needs_csum = false;
  if (gso.Type != stack::GSOType::kGSONone) {
    tx.hdr.HdrLen = static_cast<uint16_t>(pkt->HeaderSize());
    if (gso.NeedsCsum) {
      needs_csum = true;
      tx.hdr.Flags = kVirtioNetHdrFNeedsCsum | kVirtioNetHdrFDataValid;
      tx.hdr.CsumStart = static_cast<uint16_t>(link_hdr_size + gso.L3HdrLen);
      tx.hdr.CsumOffset = gso.CsumOffset;
    }
    // A payload equal to the MSS fits one segment and keeps GSOType 0, while HdrLen and any
    // checksum request stay set.
    if (static_cast<uint16_t>(pkt->Data().Size()) > gso.MSS) {
      switch (gso.Type) {
        case stack::GSOType::kGSOTCPv4:
          tx.hdr.GSOType = kVirtioNetHdrGSOTCPv4;
          break;
        case stack::GSOType::kGSOTCPv6:
          tx.hdr.GSOType = kVirtioNetHdrGSOTCPv6;
          break;
        default:
          pkg::Fatal("Unknown gso type: %d", static_cast<int>(gso.Type));
      }
      tx.hdr.GSOSize = gso.MSS;
    }
  }
  // Running this after a checksum request would replace its CsumStart and CsumOffset. The result
  // can be dropped because failure changes nothing.
  if (fill_checksum && !needs_csum) (void)FillChecksum(pkt, link_hdr_size, &tx);
  return tx;
}

}  // namespace vodu::vnet::dglink
