// File: pkg/rand/rand.h
//
// Random sources of the network stack.
//
//   uint8_t key[32];
//   if (!pkg::rand::Read(key)) ...;                        // cryptographic bytes (getrandom)
//   pkg::rand::ChaChaSource src = pkg::rand::ChaChaSource::NewSecure();
//   int64_t v = src.Int63();                               // 63-bit pseudo-random values
//   uint64_t h = pkg::rand::SipHash13(pkg::rand::ProcessHashKey(), bytes, n);
//
// - `Reader()` is the process-wide secure byte source: every byte comes from the kernel's
//   getrandom(2). The stack takes it as its random source when its creator supplies none.
// - `ChaChaSource` is the stack's re-seedable generator of 63-bit values. It is a ChaCha20
//   keystream, so its outputs do not reveal its state or later outputs: TCP secrets, initial
//   sequence numbers and hash seeds drawn from it are not predictable from observed values.
//   `NewSecure` keys it with 32 bytes from getrandom; `Seed` re-keys it from a 64-bit value
//   (deterministic, for tests and for callers that seed it themselves from secure bytes).
// - `SipHash13` is a keyed hash for hash maps whose keys come from the network (addresses,
//   four-tuples), so that a guest cannot choose colliding keys. `ProcessHashKey` is a secret key
//   drawn once per process from getrandom.
//
// Thread safety: `Read`, `Reader`, `ProcessHashKey` and `SipHash13` may be called from any thread.
// A `ChaChaSource` is not synchronised: its owner serialises draws (the stack wraps it in a lock).
#ifndef TAMS_PKG_RAND_RAND_H_
#define TAMS_PKG_RAND_RAND_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pkg::rand {

// Fills `out` with cryptographically secure bytes from getrandom(2). Returns false only when the
// kernel refuses (it never returns short data for a blocking request); errno is then set.
[[nodiscard]] bool Read(std::span<uint8_t> out);

// A byte reader over the secure source, the process-wide `Reader` of the stack.
class SecureReader {
 public:
  // Fills `out` completely; returns the count read (out.size()) or -1 with errno set.
  long Read(std::span<uint8_t> out) const {
    return rand::Read(out) ? static_cast<long>(out.size()) : -1;
  }
};
const SecureReader& Reader();

// A secure 64-bit value; a failing kernel source is a fatal fault.
uint64_t SecureUint64();

// ChaCha20 keystream generator of 63-bit values.
class ChaChaSource {
 public:
  // Keyed with 32 bytes from getrandom; a failing kernel source is a fatal fault.
  static ChaChaSource NewSecure();
  explicit ChaChaSource(const std::array<uint8_t, 32>& key);
  // A deterministic generator whose key is derived from `seed`.
  explicit ChaChaSource(int64_t seed) { Seed(seed); }

  // Re-keys from `seed` and restarts the keystream.
  void Seed(int64_t seed);
  // A value in [0, 2^63).
  int64_t Int63() { return static_cast<int64_t>(Uint64() >> 1); }
  uint64_t Uint64();
  // 32 random bits: the 63-bit value shifted right by 31, as the stack cuts them.
  uint32_t Uint32() { return static_cast<uint32_t>(Int63() >> 31); }

  // Raw keystream for the known-answer test: block `counter` of (key, nonce 0).
  static void BlockForTesting(const std::array<uint32_t, 8>& key, uint32_t counter,
                              const std::array<uint32_t, 3>& nonce, uint32_t out[16]);

 private:
  void Refill();
  std::array<uint32_t, 8> key_{};
  uint64_t counter_ = 0;
  uint32_t block_[16] = {};
  int next_ = 16;  // index of the next unused 64-bit pair (in 32-bit words); 16 means empty
};

// The process's secret SipHash key, drawn once on first use.
const std::array<uint64_t, 2>& ProcessHashKey();

// SipHash-1-3 of `data` under `key`.
uint64_t SipHash13(const std::array<uint64_t, 2>& key, const void* data, size_t size);

}  // namespace pkg::rand

#endif  // TAMS_PKG_RAND_RAND_H_
