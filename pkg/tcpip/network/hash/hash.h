// File: pkg/tcpip/network/hash/hash.h
//
// Hash helpers of the IP protocols: random words for identification tables and hash keys, and
// the three-word hash that picks an identification counter for a packet.
//
//   std::vector<uint32_t> r = hash::RandN32(2049);          // 2048 counters and one key
//   uint32_t h = hash::Hash3Words(src, dst, proto, r[2048]);
//   uint16_t id = static_cast<uint16_t>(++ids[h % 2048]);
//
// Contract:
// - `RandN32` reads 4n bytes from the kernel's cryptographic source and builds each word from four
//   consecutive bytes, least significant byte first. A failing source is the fatal fault
//   "unable to get random numbers: <errno text>".
// - `Hash3Words` is the final mix of Bob Jenkins' lookup3 hash over three words with a key; it is a
//   pure function.
//
// Thread safety: both functions have no state.
#ifndef TAMS_PKG_TCPIP_NETWORK_HASH_HASH_H_
#define TAMS_PKG_TCPIP_NETWORK_HASH_HASH_H_

#include <cstdint>
#include <vector>

namespace pkg::tcpip::network::hash {

std::vector<uint32_t> RandN32(int n);

uint32_t Hash3Words(uint32_t a, uint32_t b, uint32_t c, uint32_t initval);

}  // namespace pkg::tcpip::network::hash

#endif  // TAMS_PKG_TCPIP_NETWORK_HASH_HASH_H_
