/*
 * Computes pseudo-header sums and adjusts an existing one's-complement sum when a port or address
 * changes, without rereading the packet; the address update applies the word update pair by pair.
 */
#include "pkg/tcpip/header/checksum.h"

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/checksum/checksum.h"

namespace pkg::tcpip::header {

uint16_t PseudoHeaderChecksum(TransportProtocolNumber protocol, const Address& src,
                              const Address& dst, uint16_t total_len) {
  checksum::Checksumer c;
  c.Add(src.AsSlice());
  c.Add(dst.AsSlice());
  const uint8_t tail[4] = {static_cast<uint8_t>(total_len >> 8), static_cast<uint8_t>(total_len), 0,
                           static_cast<uint8_t>(protocol)};
  c.Add(tail, sizeof tail);
  return c.Checksum();
}

uint16_t checksumUpdate2ByteAlignedUint16(uint16_t sum, uint16_t old_v, uint16_t new_v) {
  // Adding the complement of the old word subtracts it: for sum 5, old 2, new 3, 3 + 0xfffd folds
  // to 1 and the result is 6.
  return checksum::Combine(sum, checksum::Combine(new_v, static_cast<uint16_t>(~old_v)));
}

uint16_t checksumUpdate2ByteAlignedAddress(uint16_t sum, const Address& old_a,
                                           const Address& new_a) {
  // The loop below indexes both addresses by the old one's size, so unequal lengths must stop
  // here.
  if (old_a.Len() != new_a.Len()) {
    Fatal("buffer lengths are different; old = %d, new = %d", old_a.Len(), new_a.Len());
  }
  if ((old_a.BitLen() % 16) != 0) {
    Fatal("buffer has an odd number of bytes; got = %d", old_a.BitLen() % 16);
  }
  auto o = old_a.AsSlice();
  auto n = new_a.AsSlice();
  for (size_t i = 0; i + 1 < o.size(); i += 2) {
    sum = checksumUpdate2ByteAlignedUint16(sum, static_cast<uint16_t>((o[i] << 8) | o[i + 1]),
                                           static_cast<uint16_t>((n[i] << 8) | n[i + 1]));
  }
  return sum;
}

}  // namespace pkg::tcpip::header
