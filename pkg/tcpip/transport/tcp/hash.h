// File: pkg/tcpip/transport/tcp/hash.h
//
// The seeded Jenkins one-at-a-time hash that keys TCP's per-connection values (timestamp
// offsets, processor choice, initial sequence numbers, ephemeral-port offsets).
//
//   jenkinsHash h(seed);
//   h.Write(id.LocalAddress.AsSlice());
//   h.WriteU16LE(id.LocalPort);
//   uint32_t v = h.Sum32();
//
// The state starts at the seed instead of 0; for each byte b: s += b; s += s << 10; s ^= s >> 6;
// at the end: s += s << 3; s ^= s >> 11; s += s << 15 (all modulo 2^32, logical shifts). The
// seeds are secret random values of each stack, so peers cannot predict or aim the results.
// Pure value; not thread-safe (make one per use).
#ifndef TAMS_PKG_TCPIP_TRANSPORT_TCP_HASH_H_
#define TAMS_PKG_TCPIP_TRANSPORT_TCP_HASH_H_

#include <cstdint>
#include <span>

namespace pkg::tcpip::transport::tcp {

class jenkinsHash {
 public:
  explicit jenkinsHash(uint32_t seed) : s_(seed) {}
  void Write(std::span<const uint8_t> b) {
    for (uint8_t c : b) WriteByte(c);
  }
  void WriteByte(uint8_t c) {
    s_ += c;
    s_ += s_ << 10;
    s_ ^= s_ >> 6;
  }
  // Two bytes, the low byte first.
  void WriteU16LE(uint16_t v) {
    WriteByte(static_cast<uint8_t>(v));
    WriteByte(static_cast<uint8_t>(v >> 8));
  }
  uint32_t Sum32() const {
    uint32_t s = s_;
    s += s << 3;
    s ^= s >> 11;
    s += s << 15;
    return s;
  }

 private:
  uint32_t s_;
};

}  // namespace pkg::tcpip::transport::tcp

#endif  // TAMS_PKG_TCPIP_TRANSPORT_TCP_HASH_H_
