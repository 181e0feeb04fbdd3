// File: vodu/vnet/dglink/virtio_net_hdr.h
//
// The virtio-net header in front of each frame that the link writes when frames carry one (and
// that TAP reads carry with IFF_VNET_HDR): the legacy 10-byte layout without the buffer count,
// every multi-byte field little-endian.
//
//   offset width field        what the link writes
//   0      1     flags        3 (needs-checksum | data-valid) when the peer is to complete the
//                             transport checksum, else 0
//   1      1     gso_type     1 TCP over IPv4, 4 TCP over IPv6, when segmentation is asked; else 0
//   2      2     hdr_len      link + network + transport header bytes when the packet carries a
//                             segmentation request of any type, else 0
//   4      2     gso_size     the segment size when segmentation is asked, else 0
//   6      2     csum_start   where the checksummed bytes start (link header + network header)
//   8      2     csum_offset  where the checksum field lies inside the transport header
//
//   TxHeader tx = BuildTxHeader(pkt, 14, /*fill_checksum=*/true);
//   uint8_t b[kVirtioNetHdrSize];
//   tx.hdr.Encode(b);           // the frame's first 10 bytes
//   // when tx.csum_field >= 0, the two bytes at that offset of the frame go out as tx.csum_seed
//
// Segmentation is asked when the packet's segmentation request has a type and its payload (the
// data after all headers, taken as 16 bits) is longer than the segment size. A request that
// asks for a checksum gives flags 3, csum_start = link header + its L3HdrLen and its
// CsumOffset, and the stack has put the pseudo-header sum in the checksum field itself.
//
// With `fill_checksum` (the link claims transmit-checksum offload, so the stack left every TCP
// and UDP checksum undone), a TCP or UDP packet over IPv4 (not a fragment) or IPv6 (no extension
// header) whose request does not ask for a checksum gets flags 3, csum_start after the network
// header, csum_offset 16 (TCP) or 6 (UDP), and `csum_field`/`csum_seed` tell the writer to send
// the pseudo-header sum in the checksum field in place of whatever the stack left there (TCP
// leaves 0, UDP over IPv6 0xffff). The peer's kernel then completes the checksum. Every other
// packet gets ten zero bytes.
//
// Thread safety: pure functions; the packet is only read.
#ifndef TAMS_VODU_VNET_DGLINK_VIRTIO_NET_HDR_H_
#define TAMS_VODU_VNET_DGLINK_VIRTIO_NET_HDR_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "pkg/tcpip/stack/packet_buffer.h"

namespace vodu::vnet::dglink {

inline constexpr size_t kVirtioNetHdrSize = 10;
inline constexpr uint8_t kVirtioNetHdrFNeedsCsum = 1;
inline constexpr uint8_t kVirtioNetHdrFDataValid = 2;
inline constexpr uint8_t kVirtioNetHdrGSOTCPv4 = 1;
inline constexpr uint8_t kVirtioNetHdrGSOTCPv6 = 4;

struct VirtioNetHdr {
  uint8_t Flags = 0;
  uint8_t GSOType = 0;
  uint16_t HdrLen = 0;
  uint16_t GSOSize = 0;
  uint16_t CsumStart = 0;
  uint16_t CsumOffset = 0;

  // The 10 bytes of the header, little-endian fields.
  void Encode(std::span<uint8_t, kVirtioNetHdrSize> out) const;
  friend bool operator==(const VirtioNetHdr&, const VirtioNetHdr&) = default;
};

// The header for one outgoing packet, and the change the link makes to the packet's bytes.
struct TxHeader {
  VirtioNetHdr hdr;
  // Offset from the start of the frame (the link header) of the transport checksum field that
  // goes out as `csum_seed` (big-endian), or -1 when the packet's bytes go out unchanged.
  int csum_field = -1;
  uint16_t csum_seed = 0;
};

// REQUIRES: the link header (of `link_hdr_size` bytes) has been added. A segmentation request of
// a type other than TCP over IPv4 or IPv6 where segmentation is asked is fatal.
TxHeader BuildTxHeader(pkg::tcpip::stack::PacketBuffer* pkt, int link_hdr_size, bool fill_checksum);

}  // namespace vodu::vnet::dglink

#endif  // TAMS_VODU_VNET_DGLINK_VIRTIO_NET_HDR_H_
