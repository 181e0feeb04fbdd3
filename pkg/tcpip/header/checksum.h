// File: pkg/tcpip/header/checksum.h
//
// Checksum functions shared by the IP, TCP, UDP and ICMP codecs: the pseudo-header sum and the
// RFC 1624 incremental updates used when an address or a port is rewritten in place.
//
//   uint16_t sum = header::PseudoHeaderChecksum(6, src, dst, tcp_length);
//   sum = checksum::Combine(sum, payload_sum);
//
// Sums are one's-complement sums, not complemented; a checksum field holds the complement.
// Address-length mismatches in the updates are programming faults (fatal).
#ifndef TAMS_PKG_TCPIP_HEADER_CHECKSUM_H_
#define TAMS_PKG_TCPIP_HEADER_CHECKSUM_H_

#include <cstdint>

#include "pkg/tcpip/address.h"

namespace pkg::tcpip::header {

// Sum over source, destination, the 16-bit total length and (0, protocol).
uint16_t PseudoHeaderChecksum(TransportProtocolNumber protocol, const Address& src,
                              const Address& dst, uint16_t total_len);
// RFC 1624 update of `sum` for one 16-bit word changing from `old_v` to `new_v`.
uint16_t checksumUpdate2ByteAlignedUint16(uint16_t sum, uint16_t old_v, uint16_t new_v);
// The same for an address change (both addresses of one length, a whole number of words).
uint16_t checksumUpdate2ByteAlignedAddress(uint16_t sum, const Address& old_a,
                                           const Address& new_a);

}  // namespace pkg::tcpip::header

#endif  // TAMS_PKG_TCPIP_HEADER_CHECKSUM_H_
