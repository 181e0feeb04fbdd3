#include "pkg/tcpip/checksum/checksum.h"

#include <cstring>

namespace pkg::tcpip::checksum {
namespace {

inline uint16_t Add16WithCarry(uint16_t a, uint16_t b) {
  uint32_t v = uint32_t{a} + uint32_t{b};
  return static_cast<uint16_t>(v + (v >> 16));
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Sums `size` bytes (an even number) as little-endian words. The sum is kept as 32-bit halves in
// 64-bit accumulators, so no carry is ever lost before the final fold: each accumulator can take
// 2^31 steps, far more than any range the stack sums. The result is congruent modulo 0xFFFF to the
// 16-bit little-endian one's-complement sum (2^16 == 1 modulo 0xFFFF), which is what end-around
// carry computes. Several independent accumulators keep the adds off one dependency chain.
// Headers (20 to 60 bytes) take this path: one accumulator, no loop set-up.
inline uint64_t SumSmall(const uint8_t* p, size_t size) {
  uint64_t s = 0;
  while (size >= 8) {
    uint64_t w = Load64(p);
    s += (w & 0xffffffff) + (w >> 32);
    p += 8;
    size -= 8;
  }
  if (size >= 4) {
    s += Load32(p);
    p += 4;
    size -= 4;
  }
  if (size >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    s += w;
  }
  return s;
}

inline uint64_t SumLittleEndian(const uint8_t* p, size_t size) {
  if (size < 64) return SumSmall(p, size);
  uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  while (size >= 64) {
    uint64_t w0 = Load64(p), w1 = Load64(p + 8), w2 = Load64(p + 16), w3 = Load64(p + 24);
    uint64_t w4 = Load64(p + 32), w5 = Load64(p + 40), w6 = Load64(p + 48), w7 = Load64(p + 56);
    s0 += (w0 & 0xffffffff) + (w0 >> 32) + (w4 & 0xffffffff) + (w4 >> 32);
    s1 += (w1 & 0xffffffff) + (w1 >> 32) + (w5 & 0xffffffff) + (w5 >> 32);
    s2 += (w2 & 0xffffffff) + (w2 >> 32) + (w6 & 0xffffffff) + (w6 >> 32);
    s3 += (w3 & 0xffffffff) + (w3 >> 32) + (w7 & 0xffffffff) + (w7 >> 32);
    p += 64;
    size -= 64;
  }
  while (size >= 8) {
    uint64_t w = Load64(p);
    s0 += (w & 0xffffffff) + (w >> 32);
    p += 8;
    size -= 8;
  }
  if (size >= 4) {
    s1 += Load32(p);
    p += 4;
    size -= 4;
  }
  if (size >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    s2 += w;
  }
  // Each accumulator is below 2^63, so adding pairs after one fold cannot overflow.
  auto fold32 = [](uint64_t x) { return (x & 0xffffffff) + (x >> 32); };
  return fold32(s0) + fold32(s1) + fold32(s2) + fold32(s3);
}

}  // namespace

SumAndOdd CalculateChecksum(const void* data, size_t size, bool odd, uint16_t initial) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint16_t a16 = initial;
  if (odd) {
    // The first byte completes the word that the previous data left half-filled.
    a16 = Add16WithCarry(a16, p[0]);
    p++;
    size--;
  }
  bool odd_out = false;
  if (size & 1) {
    odd_out = true;
    a16 = Add16WithCarry(a16, static_cast<uint16_t>(p[size - 1] << 8));
    size--;
  }
  // The accumulator works in the byte order of the little-endian loads.
  uint64_t a64 = __builtin_bswap16(a16);
  a64 += SumLittleEndian(p, size);
  while (a64 > 0xffff) a64 = (a64 >> 16) + (a64 & 0xffff);
  return SumAndOdd{__builtin_bswap16(static_cast<uint16_t>(a64)), odd_out};
}

}  // namespace pkg::tcpip::checksum
