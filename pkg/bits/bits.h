// File: pkg/bits/bits.h
//
// Bit-scan helpers of the network stack.
//
//   int cls = pkg::bits::MostSignificantOne64(size / 64);   // power-of-two size class
//
// Pure functions; a single bit-scan instruction on x86-64.
#ifndef TAMS_PKG_BITS_BITS_H_
#define TAMS_PKG_BITS_BITS_H_

#include <cstdint>

namespace pkg::bits {

// Returns the index (0 to 63) of the highest set bit of x, or 64 when x is 0.
constexpr int MostSignificantOne64(uint64_t x) { return x == 0 ? 64 : 63 - __builtin_clzll(x); }

}  // namespace pkg::bits

#endif  // TAMS_PKG_BITS_BITS_H_
