// File: pkg/tcpip/checksum/checksum.h
//
// The Internet checksum (RFC 1071) of the network stack.
//
//   uint16_t sum = checksum::Checksum(header, 0);             // one contiguous range
//   checksum::Checksumer c;                                     // data in pieces
//   c.Add(first); c.Add(second);
//   uint16_t total = checksum::Combine(pseudo_header_sum, c.Checksum());
//   checksum::Put(field, ~total);                               // callers complement
//
// Contract:
// - Every 16-bit value here is a number whose high-order byte is the first byte on the wire.
// - Sums are one's-complement sums and are never complemented here; protocols that store the
//   complement do so themselves, and a header verifies when the sum over it (with its pseudo-header
//   and payload sums) is 0xFFFF.
// - A trailing odd byte counts as the high-order byte of a word whose low byte is zero.
// - `Checksum` and `Combine` take an initial sum that covers an even number of bytes; data that
//   arrives in pieces of any length goes through `Checksumer`, which carries the half-filled word.
// - Results are bit-identical to the word-by-word RFC 1071 sum, including 0xFFFF (never 0x0000)
//   when the sum of non-zero data is a multiple of 0xFFFF.
//
// Pure computation on caller-owned memory: no allocation, no lock, no alignment requirement.
// Thread safety: the functions are reentrant; a `Checksumer` belongs to one thread at a time.
#ifndef TAMS_PKG_TCPIP_CHECKSUM_CHECKSUM_H_
#define TAMS_PKG_TCPIP_CHECKSUM_CHECKSUM_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace pkg::tcpip::checksum {

// The size of a checksum field in bytes.
inline constexpr size_t kSize = 2;

struct SumAndOdd {
  uint16_t sum;
  bool odd;  // true when the number of bytes summed so far is odd
};

// The core routine. `odd` says that the bytes already summed into `initial` had odd length (the
// first byte of `data` then completes their last word as its low-order byte). Returns the new sum
// and whether everything summed so far has odd length. REQUIRES: !odd || size > 0.
SumAndOdd CalculateChecksum(const void* data, size_t size, bool odd, uint16_t initial);
inline SumAndOdd CalculateChecksum(std::span<const uint8_t> data, bool odd, uint16_t initial) {
  return CalculateChecksum(data.data(), data.size(), odd, initial);
}

// The sum of `initial` and `data`; `initial` must cover an even number of bytes.
inline uint16_t Checksum(const void* data, size_t size, uint16_t initial) {
  return CalculateChecksum(data, size, false, initial).sum;
}
inline uint16_t Checksum(std::span<const uint8_t> data, uint16_t initial) {
  return CalculateChecksum(data.data(), data.size(), false, initial).sum;
}

// One's-complement addition of two partial sums; `a` must cover an even number of bytes.
constexpr uint16_t Combine(uint16_t a, uint16_t b) {
  uint32_t v = uint32_t{a} + uint32_t{b};
  return static_cast<uint16_t>(v + (v >> 16));
}

// Stores `value` into the first two bytes of `field`, high-order byte first.
// REQUIRES: field.size() >= 2.
inline void Put(std::span<uint8_t> field, uint16_t value) {
  field[0] = static_cast<uint8_t>(value >> 8);
  field[1] = static_cast<uint8_t>(value);
}

// A running checksum over a sequence of byte ranges of any lengths. The zero value is empty.
// Feeding ranges r1, r2, ... gives the same sum as `Checksum` over their concatenation.
class Checksumer {
 public:
  void Add(std::span<const uint8_t> data) { Add(data.data(), data.size()); }
  void Add(const void* data, size_t size) {
    if (size == 0) return;
    SumAndOdd r = CalculateChecksum(data, size, odd_, sum_);
    sum_ = r.sum;
    odd_ = r.odd;
  }
  // The current partial sum (not complemented).
  uint16_t Checksum() const { return sum_; }
  bool odd() const { return odd_; }

 private:
  uint16_t sum_ = 0;
  bool odd_ = false;
};

}  // namespace pkg::tcpip::checksum

#endif  // TAMS_PKG_TCPIP_CHECKSUM_CHECKSUM_H_
