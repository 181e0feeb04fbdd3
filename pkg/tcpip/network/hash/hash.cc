/*
 * Supplies random 32-bit words from the system's random source and a keyed hash that mixes three
 * words into one.
 */
#include "pkg/tcpip/network/hash/hash.h"

#include <cerrno>
#include <cstring>

#include "pkg/fatal/fatal.h"
#include "pkg/rand/rand.h"

namespace pkg::tcpip::network::hash {

namespace {

// The shift must lie between 1 and 31, as shifting by 32 is undefined. rol32(0x80000001, 1) is 3.
constexpr uint32_t rol32(uint32_t v, int shift) { return (v << shift) | (v >> (32 - shift)); }

}  // namespace

std::vector<uint32_t> RandN32(int n) {
  std::vector<uint8_t> b(static_cast<size_t>(n) * 4);
  // For n = 0 the source is not read, so that case cannot fail.
  if (!b.empty() && !rand::Read(b)) {
    Fatal("unable to get random numbers: %s", std::strerror(errno));
  }
  std::vector<uint32_t> out(static_cast<size_t>(n));
  for (size_t i = 0; i < out.size(); i++) {
    out[i] = static_cast<uint32_t>(b[4 * i]) | static_cast<uint32_t>(b[4 * i + 1]) << 8 |
             static_cast<uint32_t>(b[4 * i + 2]) << 16 | static_cast<uint32_t>(b[4 * i + 3]) << 24;
  }
  return out;
}

uint32_t Hash3Words(uint32_t a, uint32_t b, uint32_t c, uint32_t initval) {
  // The term 3 << 2 is the input length in bytes.
  const uint32_t k = initval + 0xdeadbeef + (3 << 2);
  a += k;
  b += k;
  c += k;
  c ^= b;
  c -= rol32(b, 14);
  a ^= c;
  a -= rol32(c, 11);
  b ^= a;
  b -= rol32(a, 25);
  c ^= b;
  c -= rol32(b, 16);
  a ^= c;
  a -= rol32(c, 4);
  b ^= a;
  b -= rol32(a, 14);
  c ^= b;
  c -= rol32(b, 24);
  return c;
}

}  // namespace pkg::tcpip::network::hash
