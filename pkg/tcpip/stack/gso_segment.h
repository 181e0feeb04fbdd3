// File: pkg/tcpip/stack/gso_segment.h
//
// Software segmentation of a TCP packet that carries a segmentation-offload request (GSO type
// TCPv4 or TCPv6 with its MSS), as receive offload leaves the segments it merged. A router hands
// such a packet on as the segments it was made of, each of which must fit the next link; the
// links of this stack cannot segment in hardware, so the forwarding path cuts the packet here.
//
//   std::vector<PacketRef> segs = stack::SegmentTCPForForwarding(pkt, out->MaxHeaderLength());
//   if (segs.empty()) ...                      // not a well-formed TCP packet of its GSO type
//   for (PacketRef& s : segs) { ...; s.reset(); }   // or leave them to the vector
//
// Each segment is a whole IP packet, shaped like DeepCopyForForwarding's copy (network and
// transport headers consumed as in the original, forwarded, no GSO request): the IP header of the
// original with its length fixed (IPv4: the identification grows by one per segment and the
// header checksum is recomputed), the TCP header with its sequence number advanced, FIN and PSH
// only on the last segment and CWR only on the first, and a TCP checksum computed afresh. Every
// segment but the last carries MSS bytes of data.
#ifndef TAMS_PKG_TCPIP_STACK_GSO_SEGMENT_H_
#define TAMS_PKG_TCPIP_STACK_GSO_SEGMENT_H_

#include <vector>

#include "pkg/tcpip/stack/packet_buffer.h"

namespace pkg::tcpip::stack {

// Whether `pkt` asks for TCP segmentation (GSO type TCPv4 or TCPv6).
bool IsTCPGSOPacket(const PacketBuffer* pkt);

// The length of the largest segment `pkt` is cut into: its IP header, TCP header and MSS bytes
// of data (or all its data when that is less). 0 when the packet is not well formed.
int TCPGSOSegmentLength(PacketBuffer* pkt);

// The segments of `pkt` with `reserve` bytes of header room each, one reference each for the
// caller; none when `pkt` is not a well-formed TCP packet of its GSO type (IPv4 without options
// or fragment offset, IPv6; a TCP header inside the packet; an MSS above 0). `pkt` is unchanged.
std::vector<PacketRef> SegmentTCPForForwarding(PacketBuffer* pkt, int reserve);

// What a router sends on for the received `pkt`: one DeepCopyForForwarding copy, or, for a TCP GSO
// packet (one that receive offload merged), its segments, which left the source as such and must
// each fit the next link on their own. One reference each for the caller; none when a GSO packet
// cannot be cut.
std::vector<PacketRef> CopiesForForwarding(PacketBuffer* pkt, int reserve);

}  // namespace pkg::tcpip::stack

#endif  // TAMS_PKG_TCPIP_STACK_GSO_SEGMENT_H_
